#pragma once
// The second half of a run: connect to the configured broker back end, run the chosen
// subcommand against the session's snapshot, release everything and return the exit status.

#include <expected>
#include <string>

#include "command.hpp"
#include "command_line.hpp"
#include "tollvane/config.hpp"

namespace tollvane::cli {

// Runs the command; returns the exit status. The history probe and the commands that read the
// event stream (trading, quotes, history, locate) do not return but
// end the process themselves, because their reader thread still runs (see run_probe_history).
// Login and logout need no connection.
// `config` already carries the --account override.
int dispatch(const CommandLine& command_line, const Config& config);

// The arguments of the trading, market-data and locate commands checked before anything
// else happens; the error is the usage message. The checked numbers of the market-data and
// locate commands are filled into `command_line.args`. Other commands pass.
std::expected<void, std::string> check_arguments_before_connecting(CommandLine& command_line);

}  // namespace tollvane::cli
