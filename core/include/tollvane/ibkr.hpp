#pragma once
// The Interactive Brokers back end: talks to Trader Workstation or IB Gateway over the TWS
// API socket protocol, picks the account, refuses a live account unless the configuration
// allows it, and returns the connection's first snapshot (accounts, positions, open
// orders, account metrics) with a handle for commands and a not yet started streamer.

#include "tollvane/broker.hpp"
#include "tollvane/config.hpp"

namespace tollvane::ibkr {

// Blocks until the snapshot is built. Reads the broker section's gateway_address
// (default "127.0.0.1:4002") and client_id (default 2001) and the account section's id
// and allow_live. Each call in a process uses the next client id (configured id + 0, +1,
// ...), so a reconnection is never refused as a duplicate. Every failure is a Config
// error, except the live-account guard.
Result<BrokerSession> connect(const Config& config);

}  // namespace tollvane::ibkr
