/*
 * Compares the configured account id with the ids the login listed, and logs a single line when it
 * is not among them.
 */
#include "state/unknown_account.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tollvane/log.hpp"

namespace tollvane {

void warn_about_unknown_account(const AppState& state, const std::optional<std::string>& configured) {
  if (!configured || state.accounts.empty()) return;
  std::vector<std::string_view> ids;
  for (const Account& account : state.accounts) {
    if (account.id == *configured) return;
    // These views point into state.accounts, which must stay unchanged until the line is written.
    ids.push_back(account.id);
  }
  const std::optional<std::string> current = state.current_account_id();
  log::line("[connect] configured account {} is not among this login's accounts ({}); showing {}\n",
            *configured, fmt::join(ids, ", "), current ? *current : std::string("no account"));
}

}  // namespace tollvane
