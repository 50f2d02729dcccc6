/*
 * Turns decoded wire records and JSON elements into the program's orders, quotes, short-locate
 * requests and order rejections. The functions share no state, and the current time comes in as an
 * argument where it is needed. Orders are completed in place: a gap is filled from a related field
 * and a value already set is kept. Records that lack their identifying field give nullopt, and
 * locate states that are not recognised count as pending.
 */
#include "dxtrade/wire_conversions.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tollvane::dxtrade {
namespace {

using json::Element;

std::optional<std::string> smallest_member_name_of_text(const JsonText& value) {
  // Arrays, null and empty text are turned away before the cost of a parse. The brace must be the
  // very first character.
  if (value.text.empty() || value.text.front() != '{') return std::nullopt;
  const json::ParsedText parsed(value.text);
  if (!parsed.root()) return std::nullopt;
  return smallest_member_name(*parsed.root());
}

}  // namespace

// Invalid UTF-8 is replaced instead of thrown on, and the indent of -1 keeps the text on one line.
// Any other nlohmann exception ends as an empty text, so callers need no handler for those.
std::string compact_or_empty(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

// Takes the smallest name by byte order, so the result does not depend on how the sender ordered
// the members: "MSFT" and "AAPL" give "AAPL" either way round. An empty object or another type
// gives nullopt.
std::optional<std::string> smallest_member_name(Element value) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<std::string_view> smallest;
  for (auto member : object) {
    if (!smallest || member.key < *smallest) smallest = member.key;
  }
  if (!smallest) return std::nullopt;
  // The views point into the parsed document, which smallest_member_name_of_text drops on return,
  // so the name is copied out.
  return std::string(*smallest);
}

void instrument_from_instruments(Order& order, const std::optional<Element>& instruments) {
  if (!order.instrument && instruments) order.instrument = smallest_member_name(*instruments);
}

std::optional<std::string> string_member(Element object, std::string_view key) {
  auto value = json::last_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string().value_unsafe());
}

// Strings come back bare, without JSON quotes, and null as empty text. Booleans, arrays and
// objects take the default branch and are written as JSON, so true gives "true".
std::string value_to_string(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "";
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return json::number_text(value.get<double>());
    default:
      return compact_or_empty(value);
  }
}

void apply_order_fixups(Order& order, const std::string& envelope_account) {
  if (!order.account && !envelope_account.empty()) order.account = envelope_account;
  if (!order.instrument && order.instruments)
    order.instrument = smallest_member_name_of_text(*order.instruments);
  // The sign of the quantity gives the side, the reverse of what signed_quantity does for outgoing
  // orders: -5 is "SELL", while 5 and 0 are "BUY".
  if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
  if (!order.tif && order.timeInForce) order.tif = order.timeInForce;
  if (!order.issueTime && order.createdTime) order.issueTime = epoch_ms_to_iso(*order.createdTime);
  if (!order.transactionTime && (order.lastFillTime || order.modifiedTime)) {
    // The last fill wins over the last modification when both times are known.
    order.transactionTime = epoch_ms_to_iso(order.lastFillTime ? *order.lastFillTime : *order.modifiedTime);
  }
}

// The mark price fills the quote's last price, as it does in the quick envelope reader; the two
// must stay in step.
std::optional<PriceQuote> quote_from_wire(const QuoteWire& quote) {
  if (!quote.symbol) return std::nullopt;
  PriceQuote out;
  out.symbol = *quote.symbol;
  out.bid = quote.bid;
  out.ask = quote.ask;
  out.last = quote.markPrice;
  out.timestamp = quote.date;
  return out;
}

// A trade has no bid or ask to give, so both stay absent and only the last price and the time are
// set.
std::optional<PriceQuote> quote_from_wire(const TradeWire& trade) {
  if (!trade.symbol) return std::nullopt;
  PriceQuote out;
  out.symbol = *trade.symbol;
  out.last = trade.last;
  out.timestamp = trade.time;
  return out;
}

ShortLocateStatus status_from_locate_order_state(std::string_view state) {
  if (state == "PRICE_INQUIRED") return ShortLocateStatus::Pending;
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  // An unknown state counts as still open instead of ending the request.
  return ShortLocateStatus::Pending;
}

ShortLocateStatus status_from_locate_update_status(const std::optional<std::string>& status) {
  if (!status) return ShortLocateStatus::Pending;
  const std::string& s = *status;
  if (s == "PENDING" || s == "SUBMITTED" || s == "PROCESSING") return ShortLocateStatus::Pending;
  if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
  if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
  // Here a refusal by the user is Declined, while a plain "REJECTED" further down is Failed.
  if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
  if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
  if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
  return ShortLocateStatus::Pending;
}

ShortLocateRequest request_from_locate_order(const ShortLocateOrderWire& order, std::int64_t now_ms) {
  ShortLocateRequest request;
  request.id = std::to_string(order.orderId);
  request.symbol = order.symbol;
  request.destination = order.provider;
  request.quantity = order.requestedQuantity;
  // A creation time of zero or below counts as not given and is replaced by now_ms.
  request.created_at = epoch_ms_to_iso(order.createdTime > 0 ? order.createdTime : now_ms);
  // Without an offered quantity the request has no quote at all. The status below is taken from
  // the state alone, whether or not there is a quote.
  if (order.offerQuantity > 0) {
    ShortLocateQuote quote;
    quote.available = order.offerQuantity;
    quote.rate_per_share = order.offerPrice;
    quote.total_cost = order.totalPrice;
    quote.expires_at = order.expiresIn > 0 ? epoch_ms_to_iso(order.expiresIn) : "";
    request.quote = std::move(quote);
  }
  request.status = status_from_locate_order_state(order.state);
  return request;
}

std::optional<ShortLocateRequest> request_from_locate_update(const ShortLocateUpdateBody& body,
                                                             std::int64_t now_ms) {
  ShortLocateRequest request;
  // The update's own id wins over its request id. With neither, the update cannot be matched to a
  // request and is dropped.
  if (body.id) {
    request.id = *body.id;
  } else if (body.requestId) {
    request.id = *body.requestId;
  } else {
    return std::nullopt;
  }
  request.symbol = body.symbol.value_or("");
  request.destination = body.destination.value_or("");
  request.quantity = body.requestedQuantity ? *body.requestedQuantity : body.quantity.value_or(0);
  request.status = status_from_locate_update_status(body.status);
  // Any one of these three fields is enough for a quote; a total cost or an expiry alone is not.
  if (body.availableQuantity || body.rate || body.ratePerShare) {
    ShortLocateQuote quote;
    quote.rate_per_share = body.ratePerShare ? *body.ratePerShare : body.rate.value_or(0.0);
    // Falls back to the requested quantity, so request.quantity must be set before this point.
    quote.available = body.availableQuantity.value_or(request.quantity);
    // A total that was sent is kept; otherwise it is worked out, so 200 shares at 0.05 give 10.0.
    quote.total_cost =
        body.totalCost ? *body.totalCost : static_cast<double>(quote.available) * quote.rate_per_share;
    if (body.expiresAt) {
      quote.expires_at = *body.expiresAt;
    } else if (body.expirationTime) {
      quote.expires_at = epoch_ms_to_iso(*body.expirationTime);
    }
    request.quote = std::move(quote);
  }
  request.created_at = epoch_ms_to_iso(body.createdTime ? *body.createdTime : now_ms);
  return request;
}

// Returns the first rejected trade-log entry that gives a reason, and leaves later ones unread.
std::optional<message::OrderRejection> find_trade_log_rejection(Element body) {
  simdjson::dom::array entries;
  if (body.get(entries) != simdjson::SUCCESS) return std::nullopt;
  for (Element entry : entries) {
    // Comparing an optional with a text is unequal when the optional is empty, so entries without
    // the member are skipped too.
    if (string_member(entry, "messageCategory") != "TRADE_LOG") continue;
    auto parameters = json::last_member(entry, "parametersTO");
    if (!parameters || string_member(*parameters, "orderStatus") != "REJECTED") continue;
    std::string reason = string_member(*parameters, "rejectReason").value_or("");
    // A rejection without a reason does not end the search; a later entry may have one.
    if (reason.empty()) continue;
    message::OrderRejection rejection;
    rejection.symbol = string_member(*parameters, "symbol").value_or("");
    // "orderCode" is read only when "orderKey" is no string; an empty key still counts as present.
    if (auto key = string_member(*parameters, "orderKey")) {
      rejection.code = std::move(*key);
    } else {
      rejection.code = string_member(*parameters, "orderCode").value_or("");
    }
    rejection.reason = std::move(reason);
    return rejection;
  }
  return std::nullopt;
}

}  // namespace tollvane::dxtrade
