/*
 * Turns configured bindings into hotkeys that can be looked up by chord. Each binding passes the
 * chord, action, limit-parameter and duplicate checks in that order; the first failure adds a
 * warning and drops that binding alone, so the rest still load.
 */
#include "tui/hotkeys.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace tollvane::cli::tui {
namespace {

// The match is exact and case-sensitive; these names must stay in step with to_string and with the
// list in the warning below.
std::optional<HotkeyAction> action_named(const std::string& name) {
  if (name == "limit_buy") return HotkeyAction::LimitBuy;
  if (name == "limit_sell") return HotkeyAction::LimitSell;
  if (name == "close_half") return HotkeyAction::CloseHalf;
  if (name == "close_position") return HotkeyAction::ClosePosition;
  return std::nullopt;
}

}  // namespace

const char* to_string(HotkeyAction action) {
  switch (action) {
    case HotkeyAction::LimitBuy:
      return "limit_buy";
    case HotkeyAction::LimitSell:
      return "limit_sell";
    case HotkeyAction::CloseHalf:
      return "close_half";
    case HotkeyAction::ClosePosition:
      return "close_position";
  }
  return "?";
}

// The returned pointer points into the vector, so adding a hotkey can invalidate it.
const Hotkey* HotkeySet::find(const KeyChord& chord) const {
  for (const Hotkey& hotkey : hotkeys) {
    if (hotkey.chord == chord) return &hotkey;
  }
  return nullptr;
}

HotkeySet resolve_hotkeys(const std::vector<HotkeyBinding>& bindings) {
  HotkeySet set;
  for (const HotkeyBinding& binding : bindings) {
    auto chord = parse_key_chord(binding.key);
    if (!chord) {
      set.warnings.push_back(fmt::format("hotkey \"{}\" ignored: {}", binding.key, chord.error()));
      continue;
    }
    auto action = action_named(binding.action);
    if (!action) {
      set.warnings.push_back(
          fmt::format("hotkey \"{}\" ignored: unknown action \"{}\" (known: limit_buy, "
                      "limit_sell, close_half, close_position)",
                      binding.key, binding.action));
      continue;
    }
    // The close actions keep these zeros: a quantity or offset configured for them is not read.
    Hotkey hotkey{*chord, *action, 0.0, 0.0, binding.key};
    if (*action == HotkeyAction::LimitBuy || *action == HotkeyAction::LimitSell) {
      if (!binding.quantity || !std::isfinite(*binding.quantity) || *binding.quantity <= 0) {
        set.warnings.push_back(
            fmt::format("hotkey \"{}\" ignored: {} needs a positive quantity", binding.key, binding.action));
        continue;
      }
      const double offset = binding.price_offset.value_or(0.0);
      // The offset is a distance: hotkey_order adds it to the ask for a buy and subtracts it from
      // the bid for a sell, so the sign is not the configuration's to choose.
      if (!std::isfinite(offset) || offset < 0) {
        set.warnings.push_back(
            fmt::format("hotkey \"{}\" ignored: price_offset must be a non-negative number", binding.key));
        continue;
      }
      hotkey.quantity = *binding.quantity;
      hotkey.price_offset = offset;
    }
    // Parsed chords are compared, not their texts, so "Shift+a" and "A" collide. Checking last
    // means a binding refused above does not occupy its chord.
    if (const Hotkey* taken = set.find(*chord)) {
      set.warnings.push_back(fmt::format("hotkey \"{}\" ignored: the chord is already bound by \"{}\" ({})",
                                         binding.key, taken->key_text, to_string(taken->action)));
      continue;
    }
    set.hotkeys.push_back(std::move(hotkey));
  }
  return set;
}

}  // namespace tollvane::cli::tui
