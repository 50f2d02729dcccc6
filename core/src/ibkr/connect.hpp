#pragma once
// Pieces of connect() that tests look at directly.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "ibkr/fetch.hpp"
#include "tollvane/broker.hpp"
#include "tollvane/config.hpp"

namespace tollvane::ibkr {

// Added to the configured client id; each connect() takes the current value and moves
// it on by one, so no two connections of this process share a client id.
extern std::atomic<int32_t> CLIENT_ID_OFFSET;

// What to suggest after a failed connection, by the client's error text ("" when the
// text suggests nothing).
std::string_view connect_failure_hint(std::string_view error_text);

// connect() with the bounds of each snapshot step (managed accounts, positions, open
// orders, account summary) given; tests use short ones.
Result<BrokerSession> connect(const Config& config, const SnapshotBounds& bounds);

}  // namespace tollvane::ibkr
