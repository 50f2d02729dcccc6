/*
 * Recognises the pop-ups' shared keys by comparing a chord's function-key flag, Alt flag and code
 * with fixed values; it keeps no state.
 */
#include "tui/popup_keys.hpp"

#include <curses.h>

namespace tollvane::cli::tui {

bool is_escape(const KeyChord& key) {
  return !key.function_key && !key.alt && key.code == 27;
}

bool is_enter(const KeyChord& key) {
  return key.function_key ? key.code == KEY_ENTER : key.code == '\n';
}

bool is_up(const KeyChord& key) {
  return key.function_key && key.code == KEY_UP;
}

bool is_down(const KeyChord& key) {
  return key.function_key && key.code == KEY_DOWN;
}

}  // namespace tollvane::cli::tui
