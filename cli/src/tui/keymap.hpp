#pragma once
// The built-in keys of the live screen, in one table: what each chord does and how the key
// map shows it. A configured hotkey on the same chord wins over the built-in key.

#include <optional>
#include <vector>

#include "tui/key_chord.hpp"

namespace tollvane::cli::tui {

enum class Command { Up, Down, NextPanel, Buy, Sell, Cancel, CancelAll, Accounts, Search, Help, Arm, Quit };

struct BuiltinKey {
  KeyChord chord;
  Command command;
  const char* label;        // how the key map names the key
  const char* description;  // what it does
};

const std::vector<BuiltinKey>& builtin_keys();
std::optional<Command> builtin_command(const KeyChord& chord);

}  // namespace tollvane::cli::tui
