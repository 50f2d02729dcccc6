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

// The next client id of this process: the configured one plus CLIENT_ID_OFFSET, which moves on.
int32_t next_client_id(const Config& config);

// What to do when the gateway says the client id is in use (error 326).
enum class ClientIdInUse {
  Fail,          // a first connection: another program holds the id
  RetryBriefly,  // a reconnection with the id of a connection just closed: the gateway frees it soon
};

// connect() with the client id given.
Result<BrokerSession> connect(const Config& config, const SnapshotBounds& bounds, int32_t client_id,
                              ClientIdInUse in_use);

}  // namespace tollvane::ibkr
