#pragma once
// The parts of order entry that need no connection: turning a front end's OrderTicket
// into a TWS order, and reading an order id. Everything here runs before any TWS
// traffic and before an order id is taken, so a refused order leaves nothing behind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tollvane/broker.hpp"
#include "tollvane/error.hpp"
#include "tws/order.hpp"

namespace tollvane::ibkr {

// The order of a front end's ticket: "MARKET" (MKT), "LIMIT" (LMT), "STOP_MARKET" (STP, the
// stop as aux price) and "STOP_LIMIT" (STP LMT), each with the prices its type needs; time in
// force DAY, GTC, IOC or FOK as IB spells them. Anything else is refused before any traffic.
Result<tws::Order> build_ticket_order(const OrderTicket& ticket, const std::string& account_id);

// A signed 32-bit decimal: an optional "+" or "-", then digits only; nothing when the text
// is anything else or out of range.
std::optional<int32_t> parse_order_id(std::string_view text);

}  // namespace tollvane::ibkr
