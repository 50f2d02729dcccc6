#pragma once
// `tollvane-cli watch`: the live terminal screen. Connects like every other command, shows the
// account as the broker's events change it, and trades on keys; reconnects when the
// connection drops. The terminal is restored on every way out.

#include "tollvane/config.hpp"

namespace tollvane::cli {

// Runs until the user quits (or a signal ends it); returns the exit status: 0 after a quit,
// 1 when the first connection failed, 2 when standard input or output is not a terminal.
int run_watch(const Config& config);

}  // namespace tollvane::cli
