#pragma once
// The one-shot reads of an account that connect() builds its snapshot from and that the
// streaming threads and the handle repeat later. None of them fails: a request that cannot
// be made or a stream that breaks off gives what was collected (positions and open orders
// say so on standard error).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tollvane/types.hpp"
#include "tws/client.hpp"

namespace tollvane::ibkr {

// The 30 account-summary tags asked for, joined with ",". "$LEDGER:ALL" brings the
// UnrealizedPnL and RealizedPnL rows of every currency.
extern const std::string_view ACCOUNT_SUMMARY_TAGS;

// The metrics of `account_id` from one complete account summary (group "All"); absent
// when no numeric row for the account arrived. A later row of a tag replaces an earlier
// one, whatever its currency.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account_id);

// The non-zero positions of `account_id`, in arrival order.
std::vector<Position> fetch_positions(tws::Client& client, const std::string& account_id);

// The open orders of every client and account, in arrival order; an order converts with a
// status that arrived before it in the same batch.
std::vector<Order> fetch_open_orders(tws::Client& client);

}  // namespace tollvane::ibkr
