#pragma once
// How a subscription is registered with its connection: what kind of reply stream it is
// and the id (request id or order id) that its messages carry.

#include <cstdint>

namespace tollvane::tws::detail {

// Request ids start far above any order id, so an ERR_MSG id tells which one it names.
inline constexpr int32_t FIRST_REQUEST_ID = 10'000'000;

struct Route {
  enum class Kind {
    Request,          // a one-shot request by request id (contract details, matching symbols)
    AccountSummary,   // by request id; cancelled with CANCEL_ACCOUNT_SUMMARY
    Pnl,              // by request id; cancelled with CANCEL_PNL
    Positions,        // the one positions stream; cancelled with CANCEL_POSITIONS
    OpenOrders,       // the one open-orders batch
    OrderUpdates,     // order messages that belong to no request
    OrderCancel,      // by order id: the replies to a cancellation
    ManagedAccounts,  // the next MANAGED_ACCTS
    NextValidId,      // the next NEXT_VALID_ID
    Startup,          // NEXT_VALID_ID and session errors while the API starts
    Executions,       // by request id; also every COMMISSION_REPORT while it runs
    MarketDataFeed,   // every message of every market-data request (one feed at a time)
  };
  Kind kind = Kind::Request;
  int32_t id = -1;
};

}  // namespace tollvane::tws::detail
