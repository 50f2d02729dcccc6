/*
 * Passes each key to the ticket and, for a review or a send, attaches the order rebuilt from the
 * form, together with the check's refusal when sending, so the receiver needs no access to the
 * form.
 */
#include "tui/ticket_modal.hpp"

namespace tollvane::cli::tui {

PopupReaction TicketModal::press(const KeyChord& key) {
  switch (ticket.press(key)) {
    case Ticket::Outcome::Stay:
      return reaction::Stay{};
    case Ticket::Outcome::Leave:
      return reaction::Close{};
    case Ticket::Outcome::Review:
      if (auto order = ticket.order()) return reaction::CheckOrder{*order};
      return reaction::Stay{};
    case Ticket::Outcome::Send:
      if (auto order = ticket.order()) return reaction::SendOrder{*order, ticket.check_refused()};
      return reaction::Close{};
  }
  return reaction::Stay{};
}

}  // namespace tollvane::cli::tui
