#pragma once
// A configured account (`[account] id` or --account) that the login does not have: the
// connection then shows another account, which the user is told about on both back ends.

#include <optional>
#include <string>

#include "tollvane/state.hpp"

namespace tollvane {

// Writes "[connect] configured account {id} is not among this login's accounts ({list});
// showing {current}" when `configured` names none of the state's accounts; nothing when no
// account is configured or the login listed none.
void warn_about_unknown_account(const AppState& state, const std::optional<std::string>& configured);

}  // namespace tollvane
