/*
 * Holds the table of built-in keys and looks a pressed chord up in it. The same rows supply the
 * labels and descriptions, so a key and its help text change together.
 */
#include "tui/keymap.hpp"

#include <curses.h>

namespace tollvane::cli::tui {
namespace {

KeyChord character(int code) {
  return KeyChord{false, code, false};
}
KeyChord function_key(int code) {
  return KeyChord{true, code, false};
}

}  // namespace

const std::vector<BuiltinKey>& builtin_keys() {
  // Rows with an empty label are second keys for a command whose first row already names both, as
  // "Up / k" does. Letters are case-sensitive: 'a' arms, 'A' lists the accounts.
  static const std::vector<BuiltinKey> keys = {
      {function_key(KEY_UP), Command::Up, "Up / k", "move the selection up"},
      {character('k'), Command::Up, "", ""},
      {function_key(KEY_DOWN), Command::Down, "Down / j", "move the selection down"},
      {character('j'), Command::Down, "", ""},
      {character('\t'), Command::NextPanel, "Tab", "next panel (positions, orders, watchlist)"},
      {character('b'), Command::Buy, "b", "order ticket: buy the selected symbol"},
      {character('s'), Command::Sell, "s", "order ticket: sell the selected symbol"},
      {character('c'), Command::Cancel, "c",
       "cancel the selected order, or the selected symbol's orders (asks y/n)"},
      {character('x'), Command::CancelAll, "x", "cancel all working orders (asks y/n)"},
      {character('A'), Command::Accounts, "A", "list the accounts and switch"},
      {character('/'), Command::Search, "/", "search a symbol and add it to the watchlist"},
      {character('a'), Command::Arm, "a", "arm (asks y/n) / disarm the hotkeys (ARMED sends at once)"},
      {character('?'), Command::Help, "?", "this key map"},
      {character('q'), Command::Quit, "q", "quit"},
  };
  return keys;
}

std::optional<Command> builtin_command(const KeyChord& chord) {
  // The first equal row wins. Equality includes the Alt flag, so Alt+k does not match 'k'.
  for (const BuiltinKey& key : builtin_keys()) {
    if (key.chord == chord) return key.command;
  }
  return std::nullopt;
}

}  // namespace tollvane::cli::tui
