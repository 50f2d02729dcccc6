#pragma once
// Broker-neutral order building shared by the front ends: the ticket for side, quantity,
// prices and time in force, and the order that closes (part of) a position. No printing
// and no broker traffic: callers show and send what these return.

#include <expected>
#include <optional>
#include <string>

#include "tollvane/broker.hpp"
#include "tollvane/types.hpp"

namespace tollvane::cli {

// The order type the given prices make: none MARKET, a limit LIMIT, a stop STOP_MARKET,
// both STOP_LIMIT.
std::string order_type_for(bool has_limit, bool has_stop);

OrderTicket build_ticket(const std::string& side, const std::string& symbol, double quantity,
                         std::optional<double> limit_price, std::optional<double> stop_price,
                         const std::string& time_in_force);

// How much of a position to close.
struct CloseSize {
  enum class Kind { Whole, Half, Quantity };
  Kind kind = Kind::Whole;
  double quantity = 0.0;  // Kind::Quantity only
};

// The signed size of a position (0 when unknown).
double position_quantity(const Position& position);

// The quantity that closing `size` of a position of `held` (signed) means: the whole, half
// rounded down but at least 1 (never more than held), or the given quantity, which must
// not exceed what is held. The error text says why not.
std::expected<double, std::string> close_quantity(double held, const CloseSize& size);

// The opposite-side order that closes `size` of `position`: MARKET, or LIMIT at
// `limit_price`, DAY, with position effect "CLOSING".
std::expected<OrderTicket, std::string> close_ticket(const Position& position, const std::string& symbol,
                                                     const CloseSize& size,
                                                     std::optional<double> limit_price);

// Whether an order still works at the broker (not final by its flag or its status).
bool is_working_order(const Order& order);

}  // namespace tollvane::cli
