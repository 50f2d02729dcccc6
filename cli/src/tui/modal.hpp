#pragma once
// What is open on top of the live screen: nothing, a yes/no question, the order ticket, the
// account list, the symbol search, or the key map. Keys go to the open one first.

#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "tollvane/types.hpp"
#include "tui/ticket.hpp"

namespace tollvane::cli::tui {

struct ConfirmModal {
  std::string question;
  std::function<void()> on_yes;
  std::string declined = "nothing sent";  // the event log's line for any answer but yes
};

struct TicketModal {
  Ticket ticket;
};

struct AccountsModal {
  std::vector<Account> accounts;
  std::size_t selected = 0;
};

struct SearchModal {
  std::string query;
  bool searching = false;
  std::string message;  // "No matches.", an error
  std::vector<SymbolSuggest> results;
  std::size_t selected = 0;
};

struct HelpModal {};

using Modal = std::variant<std::monostate, ConfirmModal, TicketModal, AccountsModal, SearchModal, HelpModal>;

}  // namespace tollvane::cli::tui
