#pragma once
// The command's side of the local session: the account reports asked of a running session
// for the same configuration file, and the session subcommand (start, stop, status).

#include <optional>

#include "command_line.hpp"
#include "tollvane/config.hpp"

namespace tollvane::cli::session {

// Status, positions, orders and accounts through a running session: the exit status, after
// the report and its standard-error lines were written as the direct way writes them. None
// when there is no session to ask (none runs, --no-session, another account): the caller
// then connects itself.
std::optional<int> report_through_session(const CommandLine& command_line, const Config& config);

// session start [--foreground], session stop, session status; the exit status.
int run_session_command(const CommandLine& command_line, const Config& config);

}  // namespace tollvane::cli::session
