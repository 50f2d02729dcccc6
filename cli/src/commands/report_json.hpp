#pragma once
// The --json forms of the status, positions, orders and accounts reports.

#include <ostream>

#include "command.hpp"
#include "tollvane/state.hpp"

namespace tollvane::cli {

void print_report_json(Command command, const AppState& state, std::ostream& out);

}  // namespace tollvane::cli
