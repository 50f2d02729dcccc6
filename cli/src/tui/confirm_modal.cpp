/*
 * Answers a question from one key; a function key declines even when its code equals 'y'.
 */
#include "tui/confirm_modal.hpp"

namespace tollvane::cli::tui {

PopupReaction ConfirmModal::press(const KeyChord& key) const {
  const bool yes = !key.function_key && (key.code == 'y' || key.code == 'Y');
  if (yes) return reaction::Confirmed{on_yes};
  return reaction::Declined{declined};
}

}  // namespace tollvane::cli::tui
