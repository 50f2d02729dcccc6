#pragma once
// Reading the domain records that arrive as JSON (their keys are the DXtrade platform's
// own). Built on the strict decoding helper: wrong kinds and repeated members fail the
// record, unknown members are ignored, and the lenient members (ids that come as text
// or number, quantities that may come as "NaN") follow string_or_number / nan_as_none.

#include <optional>
#include <string_view>
#include <vector>

#include "json/decode.hpp"
#include "tollvane/error.hpp"
#include "tollvane/types.hpp"

namespace tollvane::json {

Result<AccountMetrics> decode_account_metrics(Element value);
Result<OrderLeg> decode_order_leg(Element value);
Result<Order> decode_order(Element value);
// The quick way of read_order_list: fills `order` (and `instruments`, as `each` gets it)
// from a plain order in one pass over its members, the same as decode_order would; false
// when the order is not plain (not an object, a listed member repeated, a value of the
// wrong kind), and `order` is then half filled and only fit to be thrown away.
bool read_plain_order(Element value, Order& order, std::optional<Element>& instruments);
// A JSON array of orders, each decoded as decode_order does, straight into the list (an
// order is large: it is not moved from a result into the list). `each` is called on every
// order with the element of its "instruments" member (absent when the member is absent or
// null), for readers that look into that value without parsing its text again; the element
// lives as long as the parse of `value`.
using OrderHook = void (*)(Order& order, const std::optional<Element>& instruments);
Result<std::vector<Order>> read_order_list(Element value, OrderHook each);
Result<PositionKey> decode_position_key(Element value);
Result<Position> decode_position(Element value);
Result<Instrument> decode_instrument(Element value);

// A whole reply text holding one instrument (the instrument-details request).
Result<Instrument> decode_instrument_text(std::string_view text);

}  // namespace tollvane::json
