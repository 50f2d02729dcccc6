#pragma once
// The four account reports (status, positions, orders, accounts) written from an account
// state, as text or as one JSON document: the one place that chooses between them, so a
// report reads the same whether the command connected itself or a session answered it.

#include <ostream>

#include "command.hpp"
#include "tollvane/state.hpp"

namespace tollvane::cli {

struct ReportChoice {
  Command command = Command::Status;  // Status, Positions, Orders or Accounts
  bool json = false;
  bool ids = false;             // orders --ids
  bool all = false;             // orders --ids --all
  bool account_column = false;  // the ids table's Account column (IB logins hold several accounts)
};

bool is_report(Command command);

void write_report(const ReportChoice& choice, const AppState& state, std::ostream& out);

}  // namespace tollvane::cli
