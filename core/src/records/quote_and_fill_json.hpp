#pragma once
// The JSON forms of quotes and fills (private to the core: its public records carry no JSON
// library type).

#include <nlohmann/json.hpp>

#include "tollvane/types.hpp"

namespace tollvane {

// A quote as JSON: symbol, bid, bidSize, ask, askSize, last, lastSize, timestamp in this
// order (absent values as null), and "delayed": true only for delayed quotes, so that a
// real-time quote looks the same on every back end.
nlohmann::ordered_json quote_to_json(const PriceQuote& quote);
// A fill as JSON: time ("%Y-%m-%dT%H:%M:%SZ" or null), symbol, side, quantity, price,
// commission, commissionCurrency, account, orderId, execId, in this order.
nlohmann::ordered_json fill_to_json(const Fill& fill);

}  // namespace tollvane
