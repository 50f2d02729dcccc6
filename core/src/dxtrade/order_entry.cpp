// Order entry of the DXtrade handle: the pre-check, the order, the cancel and the close.
#include "dxtrade/order_entry.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "dxtrade/handle.hpp"
#include "dxtrade/handle_excerpt.hpp"
#include "dxtrade/request_id.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "net/url.hpp"
#include "tollvane/log.hpp"

namespace tollvane::dxtrade {
namespace {

constexpr std::string_view kPrecheckPath = "/api/prospectiveMetrics/orders/single";
constexpr std::string_view kOrderPath = "/api/orders/single";
constexpr std::string_view kClosePath = "/api/positions/close";
// The limit handed to excerpt wherever a pre-check reply is shown as text: in the progress line,
// in the figures of a check and as the reason of a refusal.
constexpr std::size_t kPrecheckExcerpt = 500;
// Orders, cancels and closes go out on a new connection, so the HTTP library can never
// resend one by itself (see net::HttpRequest::at_most_once).
constexpr bool kAtMostOnce = true;

// Converting a double outside the target range to an integer is undefined behaviour, so both
// bounds are tested before the cast. The caller passes whole values or infinities; NaN would slip
// through both comparisons and must not get here.
std::int64_t saturate_to_i64(double whole) {
  constexpr double kTwoTo63 = 0x1p63;
  // 2^63 is exact as a double but one more than the largest int64, hence >=. The lower test is a
  // plain < because -2^63 itself fits.
  if (whole >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (whole < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(whole);
}

struct PrecheckFigures {
  double resulting_bp = 0.0;
  double estimated_effect = 0.0;
  bool pattern_day_trader = false;
};

// The buying-power figures of a pre-check reply; an error when it has no numeric resultingBP.
Result<PrecheckFigures> read_precheck(const std::string& reply) {
  return json::decode_text(reply, [](json::Element root) -> Result<PrecheckFigures> {
    json::RecordReader in(root, "pre-check reply");
    auto resulting = in.member("resultingBP");
    // The one figure a reply must have. The error sends report_precheck and precheck_figures to
    // their excerpt branch.
    if (!in.ok() || !resulting || !resulting->is_number()) return fail(Error::json("no numeric resultingBP"));
    PrecheckFigures out;
    out.resulting_bp = json::read_f64(*resulting).value_or(0.0);
    // Unlike resultingBP, an estimate that gives no value does not fail the reply; it is reported
    // as 0.
    out.estimated_effect = json::nan_as_none(in.member("estimatedBPEffect")).value_or(0.0);
    if (auto metrics = in.member("metrics"); metrics && metrics->is_object()) {
      auto pdt = json::last_member(*metrics, "potentialDayTrader");
      // Only a JSON boolean true raises the flag. A text such as "true", the number 1 or a missing
      // member leaves it false.
      out.pattern_day_trader = pdt && pdt->is_bool() && json::read_bool(*pdt).value_or(false);
    }
    return out;
  });
}

// The pre-check line: the buying-power figures when the reply has them, else an excerpt.
void report_precheck(const std::string& reply) {
  if (auto figures = read_precheck(reply)) {
    log::progress("[order] pre-check: resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}\n",
                  figures->resulting_bp, figures->estimated_effect, figures->pattern_day_trader);
  } else {
    log::progress("[order] pre-check response: {}\n", excerpt(reply, kPrecheckExcerpt));
  }
}

// A successful reply's body as the operation's result; an unreadable body is Io.
Result<std::string> reply_text(net::HttpOutcome outcome) {
  auto response = net::library_result(std::move(outcome));
  if (!response) return fail(std::move(response.error()));
  return response->text();
}

}  // namespace

// The magnitude is taken first, so the sign of the argument has no effect: 5 and -5 both give -5
// for "SELL" and 5 for any other side. The side is compared exactly, capitals included.
nlohmann::json signed_quantity(std::string_view side, double quantity) {
  double value = std::fabs(quantity);
  if (side == "SELL") value = -value;
  // Infinity counts as whole so that it reaches the saturating conversion; NaN fails both tests
  // and stays a double. A "SELL" of 100.0 becomes the integer -100, one of 0.5 stays -0.5.
  bool whole = std::isinf(value) || (std::isfinite(value) && std::trunc(value) == value);
  if (whole && value != 0.0) return saturate_to_i64(value);
  return value;  // 0.0, -0.0, a fraction, or NaN (written as null)
}

std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
  std::string_view digits = text;
  // Just one sign is taken off, so a text such as "+-5" fails at the digit loop.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Stops the empty text as well as a lone sign, which also makes the text.front() below valid.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a "-" but not a "+"; the sign was checked above.
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // With the characters already checked, this catches numbers out of range: 9223372036854775808
  // gives no id, while -9223372036854775808 still fits.
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

nlohmann::json order_body(const OrderRequest& order) {
  nlohmann::json leg = nlohmann::json::object();
  if (order.instrument_id) {
    // An id that does not parse drops the member; it does not fail the order.
    if (auto id = parse_instrument_id(*order.instrument_id)) leg["instrumentId"] = *id;
  }
  leg["positionEffect"] = order.position_effect.value_or("OPENING");
  // The ratio is fixed at 1 for the single leg. The size and direction of the order are carried by
  // "quantity" in the body.
  leg["ratioQuantity"] = 1;
  leg["symbol"] = order.symbol;

  nlohmann::json body = nlohmann::json::object();
  body["accountId"] = order.account_id.value_or("");
  if (order.default_stock_route)
    body["additionalParameters"] = {{"DXBRO_ROUTING", *order.default_stock_route}};
  body["legs"] = nlohmann::json::array({std::move(leg)});
  body["orderSide"] = order.side;
  body["orderType"] = order.order_type;
  body["quantity"] = signed_quantity(order.side, order.quantity);
  body["requestId"] = order.request_id;
  body["timeInForce"] = order.time_in_force;

  const std::string& type = order.order_type;
  // The order type, not the presence of a price, decides what is sent. "STOP_LIMIT" takes both
  // prices, while a type outside these three sends neither even if the ticket has them. A price
  // that is needed but absent is left out without an error here.
  bool takes_limit = type == "LIMIT" || type == "STOP_LIMIT";
  bool takes_stop = type == "STOP_MARKET" || type == "STOP_LIMIT";
  if (takes_limit && order.limit_price) body["limitPrice"] = *order.limit_price;
  if (takes_stop && order.stop_price) body["stopPrice"] = *order.stop_price;
  return body;
}

// Uses the same reader as the progress line but rounds the estimated effect to two decimals
// instead of four: -1.2345 shows as -1.23 here.
std::vector<std::pair<std::string, std::string>> precheck_figures(const std::string& reply) {
  if (auto figures = read_precheck(reply)) {
    return {{"Resulting buying power", fmt::format("{:.2f}", figures->resulting_bp)},
            {"Estimated buying-power effect", fmt::format("{:.2f}", figures->estimated_effect)},
            {"Potential pattern day trader", figures->pattern_day_trader ? "yes" : "no"}};
  }
  return {{"Reply", std::string(excerpt(reply, kPrecheckExcerpt))}};
}

nlohmann::json close_body(const std::optional<std::string>& account_id, const std::string& position_code,
                          const std::string& symbol, const std::string& request_id) {
  nlohmann::json key = nlohmann::json::object();
  // An absent account drops the member, whereas order_body sends an empty text for it.
  if (account_id) key["accountId"] = *account_id;
  key["positionCode"] = position_code;
  key["symbol"] = symbol;
  // Each inner list is a pair that starts with a string, so nlohmann builds an object from them
  // and not an array of arrays.
  return {{"positionKey", std::move(key)}, {"requestId", request_id}};
}

namespace {

OrderRequest order_request(const OrderTicket& ticket, std::optional<std::string> account,
                           std::string request_id, std::optional<std::string> route) {
  // Designated initializers must follow the declaration order of OrderRequest, so a field moved
  // there must move here too. With no instrument id, order_body writes no "instrumentId".
  return OrderRequest{
      .account_id = std::move(account),
      .request_id = std::move(request_id),
      .default_stock_route = std::move(route),
      .symbol = ticket.symbol,
      .side = ticket.side,
      .quantity = ticket.quantity,
      .order_type = ticket.order_type,
      .limit_price = ticket.limit_price,
      .stop_price = ticket.stop_price,
      .time_in_force = ticket.time_in_force,
      .position_effect = ticket.position_effect,
      .instrument_id = std::nullopt,
  };
}

}  // namespace

// Sends the pre-check alone and places no order, so it goes out without kAtMostOnce. Its request
// id is its own; a later submit_order makes a new one. A missing reply or a 503 gives Unavailable,
// a 422 gives Refused, and a status below 400 gives Accepted.
OrderCheck DxTradeHandle::check_order(const OrderTicket& ticket) {
  OrderRequest order =
      order_request(ticket, account_id(), make_request_id(identity_.tracking_id), default_stock_route_);
  net::HttpOutcome reply =
      send_session("POST", endpoint(kPrecheckPath), json::write_compact(order_body(order)));
  OrderCheck check;
  // This test has to come first, since the later branches read the status and the body through
  // reply.
  if (!reply) {
    check.verdict = OrderCheck::Verdict::Unavailable;
    check.reason = net::failure_description(reply);
  } else if (reply->status >= 500) {
    check.verdict = OrderCheck::Verdict::Unavailable;
    check.reason = net::failure_description(reply);
  } else if (reply->status >= 400) {
    // The platform refuses the order; its reply body is the reason.
    check.verdict = OrderCheck::Verdict::Refused;
    check.reason = excerpt(reply->text().value_or(std::string{}), kPrecheckExcerpt);
  } else {
    // The status alone settles the verdict. A body that cannot be read is treated as empty text
    // and affects only the figures.
    check.verdict = OrderCheck::Verdict::Accepted;
    check.figures = precheck_figures(reply->text().value_or(std::string{}));
  }
  return check;
}

// With Precheck::Done the order goes out at once; otherwise a pre-check with the same body goes
// first. The request id is made once, so the pre-check, the order and the returned key all carry
// the same one.
Result<SubmittedOrder> DxTradeHandle::submit_order(const OrderTicket& ticket, Precheck precheck) {
  std::string request_id = make_request_id(identity_.tracking_id);
  std::string body =
      json::write_compact(order_body(order_request(ticket, account_id(), request_id, default_stock_route_)));
  Result<std::string> reply;
  if (precheck == Precheck::Done) {
    reply = reply_text(send_session("POST", endpoint(kOrderPath), std::move(body), kAtMostOnce));
  } else {
    // One header list for both requests: the pre-check and the order go out as one action.
    net::HeaderList headers = auth_headers();
    log::progress("[order] payload: {}\n", body);
    std::string precheck_url = endpoint(kPrecheckPath);
    log::progress("[order] POST {} (pre-check)\n", precheck_url);
    // Headers and body are passed without a move because the order below needs them again; only
    // that last send may give them away.
    net::HttpOutcome checked = send("POST", precheck_url, headers, body);
    // The pre-check informs and does not decide: a failure is logged and the order is sent all the
    // same. Callers that want a refusal to stop the order use check_order first and then pass
    // Precheck::Done.
    if (net::is_failure(checked)) {
      log::line("[order] pre-check failed (continuing): {}\n", net::failure_description(checked));
    } else {
      report_precheck(checked->text().value_or(std::string{}));
    }
    std::string order_url = endpoint(kOrderPath);
    log::progress("[order] POST {} (order)\n", order_url);
    reply = reply_text(send("POST", order_url, std::move(headers), std::move(body), kAtMostOnce));
  }
  if (!reply) return fail(std::move(reply.error()));
  // The key is the id this side generated, so it does not depend on what the reply contains. The
  // body was built from a copy, which leaves request_id free to be moved here.
  return SubmittedOrder{.key_kind = SubmittedOrder::Key::ClientOrderId,
                        .key = std::move(request_id),
                        .reply = std::move(*reply)};
}

// The order id travels as "orderChainId". Both values are encoded because an "&" or "=" inside one
// would otherwise change the query; the request has no body.
Result<std::string> DxTradeHandle::cancel_order(const std::string& account_id, const std::string& order_id) {
  std::string url =
      endpoint(fmt::format("/api/orders/cancel?accountId={}&orderChainId={}",
                           net::encode_query_value(account_id), net::encode_query_value(order_id)));
  return reply_text(send_session("DELETE", std::move(url), std::nullopt, kAtMostOnce));
}

// The body names the position and carries no quantity. The request id takes a fresh UUID as its
// suffix, where orders use the tracking id, so two UUIDs are drawn: one for the suffix and one for
// the number inside make_request_id.
Result<std::string> DxTradeHandle::close_position(const std::string& position_code,
                                                  const std::string& symbol) {
  std::optional<std::string> account = account_id();
  std::string body = json::write_compact(
      close_body(account, position_code, symbol, make_request_id(uuid_text(random_uuid_v4()))));
  return reply_text(send_session("POST", endpoint(kClosePath), std::move(body), kAtMostOnce));
}

}  // namespace tollvane::dxtrade
