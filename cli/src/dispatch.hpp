#pragma once
// The second half of a run: connect to the configured broker back end, run the chosen
// subcommand against the session's snapshot, release everything and return the exit status.

#include "command.hpp"
#include "command_line.hpp"
#include "tollvane/config.hpp"

namespace tollvane::cli {

// Returns the exit status; the history probe does not return but ends the process itself,
// because its reader thread still runs (see run_probe_history).
int dispatch(Command command, const Config& config, bool json = false);

// The same for a whole command line: applies the global options, runs login and logout
// without a connection, and the market-data, history and locate commands on one.
int dispatch(const CommandLine& command_line, Config config);

}  // namespace tollvane::cli
