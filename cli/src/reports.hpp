#pragma once
// The plain-text reports of the status, positions, orders and accounts subcommands, printed
// from the connection's snapshot. They only read the state.

#include <ostream>

#include "tollvane/state.hpp"

namespace tollvane::cli {

void print_status(const AppState& state, std::ostream& out);
void print_positions(const AppState& state, std::ostream& out);
void print_orders(const AppState& state, std::ostream& out);
// The working orders with an Id column (the order id cancel takes) first.
void print_orders_with_ids(const AppState& state, std::ostream& out);

// What the ids table shows: the working orders or every order the broker reported, and
// whether an Account column (IB: a login may hold several accounts) follows the Id.
struct OrderIdsView {
  bool all_states = false;
  bool account_column = false;
};
void print_order_ids(const AppState& state, std::ostream& out, const OrderIdsView& view);
void print_accounts(const AppState& state, std::ostream& out);

}  // namespace tollvane::cli
