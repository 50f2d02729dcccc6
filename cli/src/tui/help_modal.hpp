#pragma once
// The key map on top of the live screen; any key closes it.

#include "tui/key_chord.hpp"
#include "tui/popup_reaction.hpp"

namespace tollvane::cli::tui {

struct HelpModal {
  [[nodiscard]] PopupReaction press(const KeyChord& /*key*/) const { return reaction::Close{}; }
};

}  // namespace tollvane::cli::tui
