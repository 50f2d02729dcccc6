#pragma once
// The plain-text reports of the status, positions, orders and accounts subcommands, printed
// from the connection's snapshot. They only read the state.

#include <ostream>

#include "tollvane/state.hpp"

namespace tollvane::cli {

void print_status(const AppState& state, std::ostream& out);
void print_positions(const AppState& state, std::ostream& out);
void print_orders(const AppState& state, std::ostream& out);
// The orders table with an Id column (the order id cancel takes) first.
void print_orders_with_ids(const AppState& state, std::ostream& out);
void print_accounts(const AppState& state, std::ostream& out);

}  // namespace tollvane::cli
