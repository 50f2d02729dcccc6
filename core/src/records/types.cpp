/*
 * Holds the behaviour shared by the public records: time stamps as ISO text, an order as JSON, and
 * short answers about orders and quotes. A time in milliseconds is split by floor division into a
 * day and a second of that day; civil_from_days and date_text turn the day into text, which
 * epoch_ms_to_iso keeps per thread for the next call. Order JSON is built key by key through the
 * helpers that write null for absent values, and order_json_text dumps the result.
 */
#include "tollvane/types.hpp"

#include "records/order_json.hpp"
#include "tollvane/json_or_null.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tollvane {
namespace {

// Built-in division rounds toward zero, which would put times just before 1970 into the wrong
// second and day. For -1 and 1000 the quotient is 0 with remainder -1; the signs differ, so the
// result is -1. `b` must not be zero.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's civil_from_days).
constexpr CivilDate civil_from_days(std::int64_t days) {
  // The shift starts the count at 0000-03-01. Years that begin in March have the leap day at their
  // end, so month lengths need no leap-year case.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Day 0 as an example: z is 719468, era 4, doe 135080, yoe 369 and doy 306. Then mp is 10, which
  // gives day 1 and month 1, and the year is 369 + 1600 + 1 = 1970.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they need one added to reach the calendar
  // year.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The calendar we write: years -262144 ..= 262143; anything further out has no text.
constexpr std::int64_t MIN_YEAR = -262144;
constexpr std::int64_t MAX_YEAR = 262143;

// Writes `value` (0 <= value < 10^width) as exactly `width` decimal digits.
char* put_digits(char* at, std::uint64_t value, int width) {
  // Filled from the right, because the remainder yields the last digit first; 7 with width 4
  // becomes "0007".
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

// At least four digits; years outside 0..9999 carry their sign so the text stays
// unambiguous ("+10000", "-0001").
char* put_year(char* at, std::int64_t year) {
  if (year < 0 || year > 9999) *at++ = year < 0 ? '-' : '+';
  const auto magnitude = static_cast<std::uint64_t>(year < 0 ? -year : year);
  int width = 4;
  // 12345 reaches the first limit, so the width becomes 5, and the next limit, 100000, ends the
  // loop.
  for (std::uint64_t limit = 10000; magnitude >= limit; limit *= 10) ++width;
  return put_digits(at, magnitude, width);
}

// Writes `value` (0..99) as two decimal digits.
char* put_two_digits(char* at, unsigned value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
  return at + 2;
}

// "YYYY-MM-DD" of a day count since 1970-01-01; empty (length 0) outside the written years.
struct DateText {
  std::int64_t days = std::numeric_limits<std::int64_t>::min();  // no day: no time stamp is that early
  std::size_t length = 0;
  char text[16] = {};  // the longest is "-262144-01-01"
};

DateText date_text(std::int64_t days) {
  DateText out;
  // Set even when no text follows, so that epoch_ms_to_iso recognises the day and repeats the
  // empty answer without working it out again.
  out.days = days;
  const CivilDate date = civil_from_days(days);
  // Has to come before put_year: it holds the year to six digits, so sign, year, month and day
  // take at most 13 of the 16 characters. The text has no terminator; `length` marks its end.
  if (date.year < MIN_YEAR || date.year > MAX_YEAR) return out;
  char* at = put_year(out.text, date.year);
  *at++ = '-';
  at = put_two_digits(at, date.month);
  *at++ = '-';
  at = put_two_digits(at, date.day);
  out.length = static_cast<std::size_t>(at - out.text);
  return out;
}

using OrderedJson = nlohmann::ordered_json;

OrderedJson text_or_null(const std::optional<std::string>& value) {
  return json_or_null<OrderedJson>(value);
}

OrderedJson number_or_null(const std::optional<double>& value) {
  return finite_or_null<OrderedJson>(value);
}

OrderedJson integer_or_null(const std::optional<std::int64_t>& value) {
  return json_or_null<OrderedJson>(value);
}

OrderedJson flag_or_null(const std::optional<bool>& value) {
  return json_or_null<OrderedJson>(value);
}

nlohmann::ordered_json leg_to_json(const OrderLeg& leg) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["instrument"] = text_or_null(leg.instrument);
  out["positionEffect"] = text_or_null(leg.positionEffect);
  out["price"] = number_or_null(leg.price);
  out["legRatio"] = number_or_null(leg.legRatio);
  out["quantity"] = number_or_null(leg.quantity);
  out["filledQuantity"] = number_or_null(leg.filledQuantity);
  out["remainingQuantity"] = number_or_null(leg.remainingQuantity);
  out["averagePrice"] = number_or_null(leg.averagePrice);
  return out;
}

}  // namespace

const char* to_string(ShortLocateStatus status) {
  switch (status) {
    case ShortLocateStatus::Pending:
      return "Pending";
    case ShortLocateStatus::Quoted:
      return "Quoted";
    case ShortLocateStatus::Accepted:
      return "Accepted";
    case ShortLocateStatus::Declined:
      return "Declined";
    case ShortLocateStatus::Expired:
      return "Expired";
    case ShortLocateStatus::Failed:
      return "Failed";
  }
  // Reached only by a value outside the enumerators. Without a `default` case, compilers can warn
  // when an enumerator is added but not handled.
  return "Pending";
}

// For -1 the second is -1, the day -1 and the second of the day 86399, giving
// "1969-12-31T23:59:59Z".
std::string epoch_ms_to_iso(std::int64_t ms) {
  const std::int64_t seconds = floor_div(ms, 1000);
  const std::int64_t days = floor_div(seconds, 86400);
  const auto second_of_day = static_cast<unsigned>(seconds - days * 86400);
  // This runs for several time stamps of every pushed order, and they mostly fall on one
  // day: the date's text is kept for the day written last.
  thread_local DateText date{};
  if (date.days != days) date = date_text(days);
  if (date.length == 0) return "";
  // The time part, such as "T00:00:00Z", takes exactly ten characters.
  char text[sizeof date.text + 10];
  std::memcpy(text, date.text, date.length);
  char* at = text + date.length;
  *at++ = 'T';
  at = put_two_digits(at, second_of_day / 3600);
  *at++ = ':';
  at = put_two_digits(at, second_of_day / 60 % 60);
  *at++ = ':';
  at = put_two_digits(at, second_of_day % 60);
  *at++ = 'Z';
  return std::string(text, at);
}

nlohmann::ordered_json order_to_json(const Order& order) {
  // The sequence of assignments fixes the key order. `stopPrice` and `permId` are not among the
  // keys.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["account"] = text_or_null(order.account);
  out["orderId"] = text_or_null(order.orderId);
  out["orderCode"] = text_or_null(order.orderCode);
  out["version"] = integer_or_null(order.version);
  out["clientOrderId"] = text_or_null(order.clientOrderId);
  out["actionCode"] = text_or_null(order.actionCode);
  out["legCount"] = integer_or_null(order.legCount);
  out["type"] = text_or_null(order.type);
  out["instrument"] = text_or_null(order.instrument);
  out["status"] = text_or_null(order.status);
  out["finalStatus"] = flag_or_null(order.finalStatus);
  out["side"] = text_or_null(order.side);
  out["tif"] = text_or_null(order.tif);
  // An order without legs gives null, while an empty list gives [].
  if (order.legs) {
    nlohmann::ordered_json legs = nlohmann::ordered_json::array();
    for (const auto& leg : *order.legs) legs.push_back(leg_to_json(leg));
    out["legs"] = std::move(legs);
  } else {
    out["legs"] = nullptr;
  }
  out["issueTime"] = text_or_null(order.issueTime);
  out["transactionTime"] = text_or_null(order.transactionTime);
  out["orderChainId"] = text_or_null(order.orderChainId);
  out["quantity"] = number_or_null(order.quantity);
  out["limitPrice"] = number_or_null(order.limitPrice);
  out["averagePrice"] = number_or_null(order.averagePrice);
  out["filledQuantity"] = number_or_null(order.filledQuantity);
  out["remainingQuantity"] = number_or_null(order.remainingQuantity);
  out["rejectReason"] = text_or_null(order.rejectReason);
  out["timeInForce"] = text_or_null(order.timeInForce);
  return out;
}

// Both conditions count: an order with id "0" but no `permId` is not taken as such, and neither is
// one without an id.
bool entered_in_tws(const Order& order) {
  return order.orderId == "0" && order.permId.has_value();
}

// The sign is dropped, so -5 and 5 both give 5; an absent quantity stays absent rather than
// becoming 0.
std::optional<double> order_size(const Order& order) {
  if (!order.quantity) return std::nullopt;
  return std::fabs(*order.quantity);
}

std::string order_label(const Order& order) {
  // entered_in_tws has just established that `permId` is present, so it can be dereferenced.
  if (entered_in_tws(order)) return "TWS:" + *order.permId;
  return order.orderId.value_or("?");
}

// Null covers both absent and empty legs. The pointer leads into the order and is good only while
// its list of legs is unchanged.
const OrderLeg* first_leg(const Order& order) {
  return order.legs && !order.legs->empty() ? &order.legs->front() : nullptr;
}

bool is_final_order_status(std::string_view status) {
  // Compared exactly, including case: "FILLED" is final, "filled" is not. Both spellings of
  // cancelled are listed.
  static constexpr std::string_view kFinal[] = {"COMPLETED", "FILLED",   "CANCELED",
                                                "CANCELLED", "REJECTED", "EXPIRED"};
  return std::find(std::begin(kFinal), std::end(kFinal), status) != std::end(kFinal);
}

std::string order_json_text(const Order& order, int indent) {
  try {
    // dump throws on text that is not valid UTF-8; the caller then gets an empty string. A
    // negative indent writes everything on one line.
    return order_to_json(order).dump(indent);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

void PriceQuote::merge(const PriceQuote& update) {
  // An absent value means no change: an update carrying only an ask keeps the earlier bid.
  // `symbol` is not touched, so the caller has to match the quotes.
  if (update.bid) bid = update.bid;
  if (update.ask) ask = update.ask;
  if (update.last) last = update.last;
  if (update.timestamp) timestamp = update.timestamp;
  if (update.bid_size) bid_size = update.bid_size;
  if (update.ask_size) ask_size = update.ask_size;
  if (update.last_size) last_size = update.last_size;
  // Not optional, so the latest update always decides it.
  delayed = update.delayed;
}

}  // namespace tollvane
