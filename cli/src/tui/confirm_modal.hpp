#pragma once
// A yes/no question on top of the live screen: y carries out what was asked, any other key
// declines it.

#include <string>

#include "tui/key_chord.hpp"
#include "tui/popup_reaction.hpp"

namespace tollvane::cli::tui {

struct ConfirmModal {
  std::string question;
  ConfirmedAction on_yes;
  std::string declined = "nothing sent";  // the event log's line for any answer but yes

  // y or Y: Confirmed with `on_yes`; any other key: Declined with `declined`.
  [[nodiscard]] PopupReaction press(const KeyChord& key) const;
};

}  // namespace tollvane::cli::tui
