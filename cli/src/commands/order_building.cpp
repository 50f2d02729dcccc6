/*
 * Turns prices, sizes and positions into order tickets by pure computation, with no state kept
 * between calls. Closing runs in a chain: the position's signed size is read, close_quantity turns
 * it into an unsigned amount or an error, and build_ticket fills the ticket. The sign is used only
 * to pick the side.
 */
#include "commands/order_building.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tollvane::cli {

std::string order_type_for(bool has_limit, bool has_stop) {
  if (has_limit && has_stop) return "STOP_LIMIT";
  if (has_stop) return "STOP_MARKET";
  if (has_limit) return "LIMIT";
  return "MARKET";
}

OrderTicket build_ticket(const std::string& side, const std::string& symbol, double quantity,
                         std::optional<double> limit_price, std::optional<double> stop_price,
                         const std::string& time_in_force) {
  OrderTicket ticket;
  ticket.symbol = symbol;
  ticket.side = side;
  ticket.quantity = quantity;
  ticket.order_type = order_type_for(limit_price.has_value(), stop_price.has_value());
  ticket.limit_price = limit_price;
  ticket.stop_price = stop_price;
  ticket.time_in_force = time_in_force;
  return ticket;
}

double position_quantity(const Position& position) {
  double quantity = position.quantity.value_or(0.0);
  // NaN or infinity becomes 0, so close_quantity reports such a position as flat instead of sizing
  // an order from it.
  return std::isfinite(quantity) ? quantity : 0.0;
}

std::expected<double, std::string> close_quantity(double held, const CloseSize& size) {
  const double magnitude = std::fabs(held);
  if (magnitude == 0.0) return std::unexpected("the position is flat");
  switch (size.kind) {
    case CloseSize::Kind::Whole:
      return magnitude;
    case CloseSize::Kind::Half:
      // Holding 5 gives floor(2.5) = 2; holding 1 gives 0, raised to 1; holding 0.4 is raised to
      // 1, then cut back to 0.4 so the close cannot reverse the position.
      return std::min(magnitude, std::max(1.0, std::floor(magnitude / 2.0)));
    case CloseSize::Kind::Quantity:
      if (size.quantity > magnitude)
        return std::unexpected(fmt::format("cannot close {} of a position of {}", size.quantity, magnitude));
      return size.quantity;
  }
  return magnitude;
}

std::expected<OrderTicket, std::string> close_ticket(const Position& position, const std::string& symbol,
                                                     const CloseSize& size,
                                                     std::optional<double> limit_price) {
  const double held = position_quantity(position);
  auto quantity = close_quantity(held, size);
  if (!quantity) return std::unexpected(quantity.error());
  OrderTicket ticket =
      build_ticket(held > 0 ? "SELL" : "BUY", symbol, *quantity, limit_price, std::nullopt, "DAY");
  ticket.position_effect = "CLOSING";
  return ticket;
}

bool is_working_order(const Order& order) {
  // A missing or false flag does not prove the order works; the status then decides.
  if (order.finalStatus.value_or(false)) return false;
  return !is_final_order_status(order.status.value_or(""));
}

}  // namespace tollvane::cli
