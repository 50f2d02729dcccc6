#pragma once
// Key chords as the configuration writes them ("Shift+!", "Alt+1", "Ctrl+K", "F5") and as the
// terminal delivers them. A chord is what one key press produces after ncurses has decoded it:
// a character (Shift only changes which character arrives), a function key, or either of them
// preceded by Escape (how terminals send Alt).

#include <expected>
#include <string>
#include <string_view>

namespace tollvane::cli::tui {

struct KeyChord {
  bool function_key = false;  // `code` is an ncurses KEY_* value, not a character
  int code = 0;               // a Unicode code point, or an ncurses key code
  bool alt = false;
  bool operator==(const KeyChord&) const = default;
};

// Parses a chord: modifiers Shift, Alt (or Meta), Ctrl (or Control), case-insensitive, joined
// with '+', then one key: a single character, F1..F12, or a named key (Enter, Tab, Esc, Space,
// Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right). Shift with a
// letter gives the capital; Shift with a digit gives the character above it on a US keyboard.
// The error says what could not be read.
std::expected<KeyChord, std::string> parse_key_chord(std::string_view text);

// How the key map shows a chord: "Shift+C" for 'C', "Alt+1", "Ctrl+K", "F5", "!".
std::string describe_key_chord(const KeyChord& chord);

}  // namespace tollvane::cli::tui
