/*
 * Builds an OrderTicket from positional arguments, copying each into the field it belongs to, with
 * the position effect left unset unless the caller names one.
 */
#pragma once
// An order ticket in one line, for tests that send orders.

#include <optional>
#include <string>
#include <utility>

#include "tollvane/broker.hpp"

namespace tollvane::test {

// `limit` and `stop` are neighbours of the same type, so a swapped pair still compiles; pass
// std::nullopt for a price the order lacks.
inline OrderTicket ticket_of(const std::string& symbol, const std::string& side, double quantity,
                             const std::string& order_type, std::optional<double> limit,
                             std::optional<double> stop, const std::string& time_in_force,
                             std::optional<std::string> position_effect = std::nullopt) {
  return OrderTicket{.symbol = symbol,
                     .side = side,
                     .quantity = quantity,
                     .order_type = order_type,
                     .limit_price = limit,
                     .stop_price = stop,
                     .time_in_force = time_in_force,
                     .position_effect = std::move(position_effect)};
}

}  // namespace tollvane::test
