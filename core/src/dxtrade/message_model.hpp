#pragma once
// The conversions behind WsEnvelope::into_message, open to tests. Each is a pure function
// of the decoded record (and of `now_ms` where the wire gives no creation time).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dxtrade/messages.hpp"
#include "dxtrade/wire_records.hpp"
#include "json/decode.hpp"

namespace tollvane::dxtrade {

// Fills what the platform leaves out of a pushed order: the account from the envelope,
// the instrument from the first key of "instruments", the side from the sign of the
// quantity, tif from timeInForce, and the two time texts from the epoch-ms members.
void apply_order_fixups(Order& order, const std::string& envelope_account);

// QUOTE and TRADE elements without a symbol carry nothing to merge: absent.
std::optional<PriceQuote> quote_from_wire(const QuoteWire& quote);
std::optional<PriceQuote> quote_from_wire(const TradeWire& trade);

ShortLocateStatus status_from_locate_order_state(std::string_view state);
ShortLocateStatus status_from_locate_update_status(const std::optional<std::string>& status);

ShortLocateRequest request_from_locate_order(const ShortLocateOrderWire& order, std::int64_t now_ms);
// Absent when the body names no request ("id" nor "requestId").
std::optional<ShortLocateRequest> request_from_locate_update(const ShortLocateUpdateBody& body,
                                                             std::int64_t now_ms);

// The first qualifying trade-log rejection of a "MESSAGE" body (an array), if any.
std::optional<message::OrderRejection> find_trade_log_rejection(json::Element body);

}  // namespace tollvane::dxtrade
