#pragma once
// The account list: Up/Down (or k/j, as on the panels) move the selection, Enter asks for a
// switch to the selected account, Esc closes it.

#include <cstddef>
#include <vector>

#include "tollvane/types.hpp"
#include "tui/key_chord.hpp"
#include "tui/popup_reaction.hpp"

namespace tollvane::cli::tui {

struct AccountsModal {
  std::vector<Account> accounts;
  std::size_t selected = 0;

  PopupReaction press(const KeyChord& key);
};

}  // namespace tollvane::cli::tui
