/*
 * Translates gateway records into the program's own records, one function per record kind, with
 * small word mappers and a strict number parser beneath them. The functions keep no state and
 * fetch nothing, so a result depends on the arguments alone. A figure that is unset or unusable is
 * in general left absent and not turned into zero, which lets a reader tell "not known" from
 * "nothing"; a position's quantity uses NaN for the same purpose.
 */
#include "ibkr/convert.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "ibkr/unicode_upper.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::ibkr {
namespace {

// Folds the letters A to Z by hand, so the comparison does not depend on the process locale; other
// bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `text` (sign already removed) is digits with an optional fraction and exponent:
// "1", "1.", ".5", "1.5e-3". At least one digit before the exponent.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  // One counter covers the digits on both sides of the point, so "5." and ".5" pass while "." and
  // "e5" fail.
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    // An exponent mark needs digits of its own: "1e" and "1e+" are refused.
    if (exponent_digits == 0) return false;
  }
  // Leftover characters make the text invalid, as in "1.5x" or "1 ". A second sign fails too,
  // since the caller strips just one.
  return i == text.size();
}

std::optional<double> number_or_none(const tws::Decimal& quantity) {
  return quantity.to_double();
}

}  // namespace

Account account_from_ibkr(const std::string& account_id) {
  Account account;
  account.id = account_id;
  account.account_code = account_id;
  account.currency = "USD";
  account.paper_money = account_id.starts_with("DU");
  return account;
}

// The match is exact and case-sensitive: "Submitted" gives "WORKING", but "submitted" falls
// through to the last line and gives "SUBMITTED". "PreSubmitted" counts as pending, not as
// working.
std::string normalize_order_status(std::string_view status) {
  if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") return "PENDING";
  if (status == "Submitted") return "WORKING";
  if (status == "Filled") return "FILLED";
  if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
  if (status == "Inactive") return "REJECTED";
  return to_upper_full(status);
}

std::string normalize_order_type(std::string_view order_type) {
  if (order_type == "MKT") return "MARKET";
  if (order_type == "LMT") return "LIMIT";
  if (order_type == "STP") return "STOP_MARKET";
  if (order_type == "STP LMT") return "STOP_LIMIT";
  return std::string(order_type);
}

std::string normalize_time_in_force(std::string_view tif) {
  if (tif == "GTC" || tif == "IOC" || tif == "FOK" || tif == "GTD") return std::string(tif);
  return "DAY";
}

std::string normalize_side(std::string_view action) {
  return action == "BUY" ? "BUY" : "SELL";
}

// Merges two sources: the open order supplies the terms, and the status record, when present,
// supplies the progress. With a null status the average price and the filled and remaining
// quantities are not set here, so they are not reported as zero.
Order order_from_ibkr(const tws::OpenOrder& open_order, const tws::OrderStatus* status) {
  const tws::Order& o = open_order.order;
  Order order;
  order.account = o.account;
  order.orderId = std::to_string(o.order_id);
  order.orderChainId = order.orderId;
  order.instrument = open_order.contract.symbol;
  order.type = normalize_order_type(o.order_type);
  order.side = normalize_side(o.action);
  order.tif = normalize_time_in_force(o.tif);
  order.timeInForce = order.tif;
  // The status record wins over the order state carried in the open order, because that state
  // dates from when the open order was sent.
  order.status = normalize_order_status(status != nullptr ? status->status : open_order.order_state.status);
  order.quantity = number_or_none(o.total_quantity);
  // The gateway spells +infinity "Infinity"; such a price is not a figure to show.
  if (!tws::is_unset(o.lmt_price) && std::isfinite(o.lmt_price)) order.limitPrice = o.lmt_price;
  // The auxiliary price is the stop price only for stop orders (a trailing order's amount,
  // a relative order's offset otherwise).
  const bool is_stop = o.order_type == "STP" || o.order_type == "STP LMT";
  // Tests the gateway's own type word, not the normalized one in order.type. An unset price is a
  // marker value and would otherwise appear as a real figure.
  if (is_stop && !tws::is_unset(o.aux_price) && std::isfinite(o.aux_price)) order.stopPrice = o.aux_price;
  // Zero means that no permanent id is known, so the field stays empty and does not hold "0".
  if (o.perm_id != 0) order.permId = std::to_string(o.perm_id);
  order.clientId = o.client_id;
  if (status != nullptr) {
    // An average of zero means nothing has been filled yet, so no price is given.
    if (status->avg_fill_price > 0 && std::isfinite(status->avg_fill_price))
      order.averagePrice = status->avg_fill_price;
    order.filledQuantity = number_or_none(status->filled);
    order.remainingQuantity = number_or_none(status->remaining);
  }
  return order;
}

Position position_from_ibkr(const tws::PositionData& row) {
  // A quantity that is not a number stays one, so that it is never mistaken for zero.
  const double quantity = row.position.to_double().value_or(std::numeric_limits<double>::quiet_NaN());
  const std::string contract_id = std::to_string(row.contract.con_id);
  Position position;
  position.quantity = quantity;
  // An average cost that is not a finite number (the gateway's "Infinity") gives no cost.
  if (std::isfinite(row.avg_cost)) {
    // The cost is a size without direction: a short position of -100 at an average of 12.5 costs
    // 1250, while costBasis keeps the 12.5 per unit. A NaN quantity makes the cost NaN as well.
    position.cost = std::fabs(quantity) * row.avg_cost;
    position.costBasis = row.avg_cost;
  }
  position.uid = fmt::format("{}-{}", row.account, contract_id);
  position.accountId = row.account;
  position.symbol = row.contract.symbol;
  position.positionKey = PositionKey{contract_id, row.contract.symbol};
  return position;
}

// Works in three steps: take off one sign, recognise the special words, then check the form before
// converting. The sign is put back at the end, so "-0" keeps its negative zero and "-inf" its
// direction.
std::optional<double> parse_number(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  // This check fixes the accepted grammar before from_chars runs, since from_chars can stop early
  // and report success for a valid prefix such as the "12" of "12abc".
  if (!is_decimal_number(body)) return std::nullopt;

  double value = 0;
  // from_chars takes no leading plus sign, which is one reason the sign was removed above. On an
  // out-of-range result it leaves value untouched, so that case needs its own conversion.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: strtod rounds to infinity or zero as it should.
    const std::string copy(body);
    // strtod needs a terminated string, which a view does not promise, hence the copy. "1e400"
    // becomes infinity and "1e-400" becomes zero or a value next to it.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * value;
}

std::optional<double> parse_finite_number(std::string_view text) {
  auto value = parse_number(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

AccountMetrics metrics_from_summary(const std::map<std::string, double>& values) {
  // A missing tag gives an empty metric, while a tag that is present with the value 0 gives 0.
  const auto pick = [&](const char* tag) -> std::optional<double> {
    auto found = values.find(tag);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
  AccountMetrics metrics;
  metrics.availableFunds = pick("AvailableFunds");
  metrics.openPl = pick("UnrealizedPnL");
  metrics.equity = pick("EquityWithLoanValue");
  metrics.initialMargin = pick("InitMarginReq");
  metrics.maintenanceMargin = pick("MaintMarginReq");
  metrics.netLiquidation = pick("NetLiquidation");
  metrics.cashWithoutLoan = pick("TotalCashValue");
  metrics.stockBuyingPower = pick("BuyingPower");
  metrics.dayClosedPl = pick("RealizedPnL");
  return metrics;
}

SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description) {
  const tws::Contract& contract = description.contract;
  SymbolSuggest suggest;
  suggest.id = std::to_string(contract.con_id);
  suggest.symbol = contract.symbol;
  if (!contract.description.empty()) suggest.description = contract.description;
  suggest.type = tws::security_type_name(contract.sec_type);
  if (!contract.primary_exchange.empty()) suggest.exchange = contract.primary_exchange;
  return suggest;
}

Instrument instrument_from_ibkr(const tws::ContractDetails& details) {
  const tws::Contract& contract = details.contract;
  Instrument instrument;
  instrument.id = std::to_string(contract.con_id);
  instrument.symbol = contract.symbol;
  // The contract's own description comes first; the long name from the details fills in when it is
  // empty.
  instrument.description = contract.description.empty() ? details.long_name : contract.description;
  instrument.type = tws::security_type_name(contract.sec_type);
  instrument.currency = contract.currency;
  if (details.min_tick > 0) instrument.priceIncrement = details.min_tick;
  // The size rules come with the contract details from server version 164 on; a stock
  // without them trades in whole shares.
  const std::optional<double> increment = details.size_increment.to_double();
  // A zero or absent increment counts as not sent. For "STK" the fallback is then 1.0; for other
  // security types the increment stays unset.
  if (increment && *increment > 0) {
    instrument.quantityIncrement = increment;
  } else if (contract.sec_type == "STK") {
    instrument.quantityIncrement = 1.0;
  }
  if (const std::optional<double> minimum = details.min_size.to_double(); minimum && *minimum > 0)
    instrument.minimumQuantity = minimum;
  // A multiplier that is not a finite number leaves the field empty: "100" gives 100, "abc" and
  // "inf" give nothing.
  if (!contract.multiplier.empty()) instrument.multiplier = parse_finite_number(contract.multiplier);
  if (!details.trading_hours.empty()) {
    // The gateway separates the sessions with ";"; they are shown separated by "; ".
    std::string joined;
    // Each round copies the text up to the next separator and then drops it together with that
    // separator, so "a;b;c" becomes "a; b; c". When none is left, npos makes substr take the whole
    // remainder and the loop ends.
    std::string_view rest = details.trading_hours;
    while (true) {
      const auto separator = rest.find(';');
      joined += rest.substr(0, separator);
      if (separator == std::string_view::npos) break;
      joined += "; ";
      rest.remove_prefix(separator + 1);
    }
    instrument.tradingHours = std::move(joined);
  }
  return instrument;
}

}  // namespace tollvane::ibkr
