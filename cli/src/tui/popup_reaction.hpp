#pragma once
// What a key pressed in a pop-up asks of the screen. Each pop-up handles its own keys and
// answers with one of these values; the screen carries it out. The pop-up changes only
// itself; everything that reaches the broker, the watchlist or the event log is the
// screen's to do, so a pop-up can be tried key by key without a terminal or a broker.

#include <string>
#include <variant>
#include <vector>

#include "tollvane/types.hpp"
#include "tui/order_rules.hpp"

namespace tollvane::cli::tui {

// What a yes to a question carries out.
namespace confirmed {
struct ArmHotkeys {};
struct CancelOrders {
  std::vector<Order> orders;  // each cancelled once, in this order
};
}  // namespace confirmed
using ConfirmedAction = std::variant<confirmed::ArmHotkeys, confirmed::CancelOrders>;

namespace reaction {
// The key changed the pop-up, or nothing at all; it stays open.
struct Stay {};
// The pop-up closes; nothing else happens.
struct Close {};
// The pop-up closes and the answer's action is carried out.
struct Confirmed {
  ConfirmedAction action;
};
// The pop-up closes; the event log says what did not happen.
struct Declined {
  std::string log_line;
};
// The pop-up closes and the screen moves to this account (if it may).
struct SwitchAccount {
  Account account;
};
// The pop-up closes and the symbol joins the watchlist.
struct AddSymbol {
  std::string symbol;
};
// The pop-up stays; the broker is asked for symbols matching the query.
struct Search {
  std::string query;
};
// The pop-up stays; the broker's check of the ticket's order is wanted.
struct CheckOrder {
  OrderIntent order;
};
// The pop-up closes and the order goes out once (if trading is possible).
struct SendOrder {
  OrderIntent order;
  bool check_refused = false;  // the broker's check refused it; the user sends it all the same
};
}  // namespace reaction

using PopupReaction = std::variant<reaction::Stay, reaction::Close, reaction::Confirmed, reaction::Declined,
                                   reaction::SwitchAccount, reaction::AddSymbol, reaction::Search,
                                   reaction::CheckOrder, reaction::SendOrder>;

}  // namespace tollvane::cli::tui
