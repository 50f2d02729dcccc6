#pragma once
// What follows a successful configuration load: connecting to the configured broker and
// running the chosen subcommand against the connection's snapshot.

#include "command.hpp"
#include "tollvane/config.hpp"

namespace tollvane::cli {

// Runs `command` and returns the process exit status.
int run_subcommand(Command command, const Config& config);

}  // namespace tollvane::cli
