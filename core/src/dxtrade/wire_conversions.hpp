#pragma once
// The conversions from decoded wire records and JSON values to the broker-neutral records,
// behind WsEnvelope::into_message. Each is a pure function of its input (and of `now_ms`
// where the wire gives no creation time).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dxtrade/messages.hpp"
#include "dxtrade/wire_records.hpp"
#include "json/decode.hpp"

namespace tollvane::dxtrade {

// Text form of any JSON value: null gives "", a string its content, a number its
// shortest decimal form (123, 1.5), anything else its compact JSON text.
std::string value_to_string(const nlohmann::json& value);

// The compact JSON text of a value ("" if it cannot be written).
std::string compact_or_empty(const nlohmann::json& value);

// The text of a string member (the last of repeated ones); absent for anything else.
std::optional<std::string> string_member(json::Element object, std::string_view key);

// The smallest member name (bytewise) of a JSON object; absent for anything else and for
// an object without members.
std::optional<std::string> smallest_member_name(json::Element value);

// Takes a pushed order's instrument from "instruments" while that value is still at hand as
// an element (apply_order_fixups would otherwise parse its text again).
void instrument_from_instruments(Order& order, const std::optional<json::Element>& instruments);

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
