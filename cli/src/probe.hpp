#pragma once
// The history probe (probe-history): asks the broker for today's order history and dumps,
// as JSON, the orders that arrive over the push channel within ten seconds. It starts the
// session's streamer and leaves its reader thread running when it returns.

#include <ostream>

#include "tollvane/broker.hpp"

namespace tollvane::cli {

// Runs the probe on `session` (the streamer is consumed) and returns the exit status.
// Dumps go to `out`, progress and diagnostics to standard error. The reader thread may
// still run afterwards: the caller must end the process without static destruction.
int run_probe_history(BrokerSession& session, std::ostream& out);

}  // namespace tollvane::cli
