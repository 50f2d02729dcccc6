/*
 * Checks a ticket field by field while filling in a TWS order, and reads order ids from text
 * strictly. Both are pure functions of their arguments: the first bad field ends the build with an
 * error, and a bad id gives an empty optional.
 */
#include "ibkr/order_entry.hpp"

#include <charconv>

#include <fmt/format.h>

#include "tws/decimal.hpp"

namespace tollvane::ibkr {

Result<tws::Order> build_ticket_order(const OrderTicket& ticket, const std::string& account_id) {
  tws::Order order;
  if (ticket.side != "BUY" && ticket.side != "SELL")
    return fail(Error::config(fmt::format("Unsupported order side: {}", ticket.side)));
  order.action = ticket.side;
  const std::string& type = ticket.order_type;
  // STOP_LIMIT sets both flags, so it needs both prices. A price the type does not use is ignored:
  // a MARKET ticket with a limit price still builds, without it.
  const bool takes_limit = type == "LIMIT" || type == "STOP_LIMIT";
  const bool takes_stop = type == "STOP_MARKET" || type == "STOP_LIMIT";
  if (type == "MARKET") {
    order.order_type = "MKT";
  } else if (type == "LIMIT") {
    order.order_type = "LMT";
  } else if (type == "STOP_MARKET") {
    order.order_type = "STP";
  } else if (type == "STOP_LIMIT") {
    order.order_type = "STP LMT";
  } else {
    return fail(Error::config(fmt::format("Unsupported order type: {}", type)));
  }
  if (takes_limit) {
    if (!ticket.limit_price)
      return fail(Error::config(fmt::format("Limit price required for {} orders", type)));
    order.lmt_price = *ticket.limit_price;
  }
  if (takes_stop) {
    if (!ticket.stop_price)
      return fail(Error::config(fmt::format("Stop price required for {} orders", type)));
    order.aux_price = *ticket.stop_price;
  }
  const std::string& tif = ticket.time_in_force;
  if (tif != "DAY" && tif != "GTC" && tif != "IOC" && tif != "FOK")
    return fail(Error::config(fmt::format("Unsupported time in force: {}", tif)));
  order.tif = tif;
  order.total_quantity = tws::Decimal::from_double(ticket.quantity);
  order.account = account_id;
  return order;
}

std::optional<int32_t> parse_order_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches empty text and a lone sign alike.
  if (text.empty()) return std::nullopt;
  // from_chars takes a minus sign itself, so without this check "--5" would lose one sign here,
  // parse as -5 and come out as 5.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude wide, so that "-2147483648" fits.
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits too many for 64 bits end here with an error code, before the negation.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const int64_t value = negative ? -magnitude : magnitude;
  // The sign decides at the edge: "2147483648" is refused, "-2147483648" passes.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace tollvane::ibkr
