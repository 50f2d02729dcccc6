#pragma once
// What is open on top of the live screen: nothing, a yes/no question, the order ticket, the
// account list, the symbol search, or the key map. Keys go to the open one first; each
// handles its own (press) and answers what the screen should do.

#include <variant>

#include "tui/accounts_modal.hpp"
#include "tui/confirm_modal.hpp"
#include "tui/help_modal.hpp"
#include "tui/search_modal.hpp"
#include "tui/ticket_modal.hpp"

namespace tollvane::cli::tui {

using Modal = std::variant<std::monostate, ConfirmModal, TicketModal, AccountsModal, SearchModal, HelpModal>;

}  // namespace tollvane::cli::tui
