#include "tui/accounts_modal.hpp"

#include "tui/popup_keys.hpp"

namespace tollvane::cli::tui {

PopupReaction AccountsModal::press(const KeyChord& key) {
  // The list moves with j/k as the panels do (it takes no typed text).
  const bool plain = !key.function_key && !key.alt;
  const bool up = is_up(key) || (plain && key.code == 'k');
  const bool down = is_down(key) || (plain && key.code == 'j');
  if (is_escape(key)) return reaction::Close{};
  if (up && selected > 0) {
    --selected;
  } else if (down && selected + 1 < accounts.size()) {
    ++selected;
  } else if (is_enter(key) && selected < accounts.size()) {
    return reaction::SwitchAccount{accounts[selected]};
  }
  return reaction::Stay{};
}

}  // namespace tollvane::cli::tui
