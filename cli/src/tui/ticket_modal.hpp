#pragma once
// The order ticket as a pop-up: the form's own outcome of a key turned into what the screen
// does (close it, have the broker check the order, send it).

#include "tui/key_chord.hpp"
#include "tui/popup_reaction.hpp"
#include "tui/ticket.hpp"

namespace tollvane::cli::tui {

struct TicketModal {
  Ticket ticket;

  PopupReaction press(const KeyChord& key);
};

}  // namespace tollvane::cli::tui
