#pragma once
// The Interactive Brokers back end: talks to Trader Workstation or IB Gateway over the TWS
// API socket protocol, picks the account, refuses a live account unless the configuration
// allows it, and returns the connection's first snapshot (accounts, positions, open
// orders, account metrics) with a handle for commands and a not yet started streamer.

#include <functional>

#include "tollvane/broker.hpp"
#include "tollvane/config.hpp"

namespace tollvane::ibkr {

// Blocks until the snapshot is built. Reads the broker section's gateway_address
// (default "127.0.0.1:4002") and client_id (default 2001) and the account section's id
// and allow_live. Each call in a process uses the next client id (configured id + 0, +1,
// ...), so a reconnection is never refused as a duplicate. Every failure is a Config
// error, except the live-account guard.
Result<BrokerSession> connect(const Config& config);

// For a front end that connects again and again in one process (the live screen after a
// lost connection or on an account switch): the first call connects as connect() does,
// and every later call reuses that first client id. The gateway lets only the client that
// placed an order change or cancel it, so a new id would strand the orders placed before.
// Each call must come after the previous session's connection has been closed; the
// gateway frees the id when it sees that close, and until then (error 326) the call tries
// again for a few seconds.
std::function<Result<BrokerSession>(const Config&)> reconnecting_connector();

}  // namespace tollvane::ibkr
