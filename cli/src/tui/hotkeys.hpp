#pragma once
// The configured hotkeys, read once at start: each binding's chord parsed and its action
// recognised. A binding that cannot be used becomes a warning for the event log, never an error.

#include <string>
#include <vector>

#include "tollvane/config.hpp"
#include "tui/key_chord.hpp"

namespace tollvane::cli::tui {

enum class HotkeyAction { LimitBuy, LimitSell, CloseHalf, ClosePosition };

// "limit_buy", ...
const char* to_string(HotkeyAction action);

struct Hotkey {
  KeyChord chord;
  HotkeyAction action = HotkeyAction::LimitBuy;
  double quantity = 0.0;      // limit_buy / limit_sell only
  double price_offset = 0.0;  // limit_buy / limit_sell only; 0 when absent
  std::string key_text;       // the chord as the configuration wrote it
};

struct HotkeySet {
  std::vector<Hotkey> hotkeys;
  std::vector<std::string> warnings;

  // The hotkey bound to `chord`, or nullptr.
  [[nodiscard]] const Hotkey* find(const KeyChord& chord) const;
};

// Unknown chords and actions, a missing or non-positive quantity for the limit actions and a
// chord bound twice (the first binding keeps it) are warnings; the binding is left out.
HotkeySet resolve_hotkeys(const std::vector<HotkeyBinding>& bindings);

}  // namespace tollvane::cli::tui
