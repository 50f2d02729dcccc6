#pragma once
// Drawing the live screen from the model: header, metrics with the equity sparkline,
// positions, working orders, the watchlist, the event log, a key-hint line, and whatever
// modal is open on top. Only this file and theme.cpp talk to ncurses' drawing calls.

#include <string>

#include "tui/hotkeys.hpp"
#include "tui/modal.hpp"
#include "tui/watch_model.hpp"

namespace tollvane::cli::tui {

inline constexpr int kMinColumns = 80;
inline constexpr int kMinRows = 24;

struct ScreenView {
  const WatchModel& model;
  const HotkeySet& hotkeys;
  const Modal& modal;
  SteadyTime now;
  bool unicode = true;  // the terminal's character set is UTF-8
};

// Draws the whole screen into ncurses' virtual screen and updates the terminal.
void draw_screen(const ScreenView& view);

// The key map's lines (also for the README): built-in keys, then the configured hotkeys,
// noting where a hotkey takes a built-in key's chord.
std::vector<std::string> key_map_lines(const HotkeySet& hotkeys);

}  // namespace tollvane::cli::tui
