#pragma once
// Starting the session: in the foreground for a service manager (readiness said on standard
// error and, when NOTIFY_SOCKET is set, as READY=1), or in the background, where the command
// starts itself in the foreground as a detached process and returns once that one is ready
// or has failed.

#include "command_line.hpp"
#include "tollvane/config.hpp"

namespace tollvane::cli::session {

int run_foreground(const CommandLine& command_line, const Config& config);
int start_in_background(const CommandLine& command_line);

}  // namespace tollvane::cli::session
