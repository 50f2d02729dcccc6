#pragma once
// The one-shot reads of an account that connect() builds its snapshot from and that the
// streaming threads and the handle repeat later.
//
// Each read has two bounds (SnapshotBounds): a time limit for the whole step, and a cap on
// the rows it takes in. connect() reads with both (read_*): a gateway that stays silent,
// stops mid-message or never ends a stream fails the step with an error naming it. The
// streaming threads and the handle keep their blocking reads (fetch_*), which end with the
// connection; they still stop at the row cap. A stream cut off by the close gives what was
// collected; a request that cannot be made on a closed connection gives nothing and the
// reason (StepRead::unasked), and the caller decides whether to say so. One that the
// gateway fails while the connection stays up (it lost its link to IB: notice 1100) fails
// the read. Nothing here writes to the log: the callers show what they choose.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/order_book.hpp"
#include "tollvane/error.hpp"
#include "tollvane/types.hpp"
#include "tws/client.hpp"

namespace tollvane::ibkr {

// The 30 account-summary tags asked for, joined with ",". "$LEDGER:ALL" brings the
// UnrealizedPnL and RealizedPnL rows of every currency.
extern const std::string_view ACCOUNT_SUMMARY_TAGS;

// Far above any real account (each row is one position, order message or summary value),
// low enough that a gateway streaming rows without end cannot take the memory with it.
inline constexpr std::size_t MAX_SNAPSHOT_ROWS = 100'000;
inline constexpr std::chrono::milliseconds SNAPSHOT_STEP_LIMIT{20'000};

struct SnapshotBounds {
  // Time for one whole step, from its request to its end marker; none waits as long as the
  // connection lives.
  std::optional<std::chrono::milliseconds> time_limit = SNAPSHOT_STEP_LIMIT;
  // Messages one step takes in before it fails.
  std::size_t max_rows = MAX_SNAPSHOT_ROWS;
};

// What one step read. `unasked` holds why its request could not be made on a connection that
// had closed; `value` is then empty, and the connection's next step reports the close.
template <typename T>
struct StepRead {
  T value{};
  std::optional<Error> unasked;
};

// The metrics of `account_id` from one complete account summary (group "All"); absent
// when no numeric row for the account arrived. A later row of a tag replaces an earlier
// one, whatever its currency. Fails (Config) only on a bound.
Result<StepRead<std::optional<AccountMetrics>>> read_account_summary(tws::Client& client,
                                                                     const std::string& account_id,
                                                                     const SnapshotBounds& bounds);
// The non-zero positions of `account_id`, in arrival order. Fails on a bound.
Result<StepRead<std::vector<Position>>> read_positions(tws::Client& client, const std::string& account_id,
                                                       const SnapshotBounds& bounds);
// The open orders of every client and account of the login with the newest status of each
// (a status may come before or after its order in the batch). Fails on a bound.
Result<StepRead<OrderBook>> read_open_order_book(tws::Client& client, const SnapshotBounds& bounds);

// The same reads without a time limit, for the streaming threads and the handle. A request
// the closed connection did not take fails these too: a failed read never stands for an
// account without positions or orders.
Result<std::optional<AccountMetrics>> fetch_account_summary(tws::Client& client,
                                                            const std::string& account_id);
Result<std::vector<Position>> fetch_positions(tws::Client& client, const std::string& account_id);
Result<std::vector<Order>> fetch_open_orders(tws::Client& client);

}  // namespace tollvane::ibkr
