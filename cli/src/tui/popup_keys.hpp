#pragma once
// The keys the pop-ups read alike, as the screen delivers them: '\r' has become '\n' and an
// Escape followed at once by a key has become that key with Alt.

#include "tui/key_chord.hpp"

namespace tollvane::cli::tui {

bool is_escape(const KeyChord& key);  // Esc on its own
bool is_enter(const KeyChord& key);   // Enter, or the keypad's Enter
bool is_up(const KeyChord& key);      // the Up arrow
bool is_down(const KeyChord& key);    // the Down arrow

}  // namespace tollvane::cli::tui
