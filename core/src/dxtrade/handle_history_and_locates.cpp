// Order history and short locates of the DXtrade handle: POSTs with an empty body that
// only start something on the platform; the results arrive over the push connection.
#include <fmt/format.h>

#include "dxtrade/handle.hpp"
#include "dxtrade/handle_excerpt.hpp"
#include "net/url.hpp"
#include "tollvane/log.hpp"

namespace tollvane::dxtrade {
namespace {

// Counted in characters, not bytes, and applied only to the logged reply.
constexpr std::size_t kReplyExcerpt = 500;

}  // namespace

Result<void> DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  // Both bounds are plain integers and need no query encoding. They are passed on as given, with
  // no check that from_ms comes before to_ms.
  std::string url = endpoint(fmt::format("/api/orders/historyToOrders?from={}&to={}", from_ms, to_ms));
  // Logged before the send, because the url is moved into the request.
  log::debug("[orders] POST {}\n", url);
  // An empty string sends an empty body, whereas nullopt would mean no body at all.
  net::HttpOutcome outcome = send_session("POST", std::move(url), std::string{});
  // A refused request only means no orders will arrive; the caller sees that as silence.
  if (net::is_failure(outcome)) {
    log::debug("[orders] historyToOrders failed: {}\n", net::failure_description(outcome));
  } else {
    log::debug("[orders] historyToOrders request accepted\n");
  }
  return {};
}

Result<void> DxTradeHandle::request_short_locate(const std::string& symbol, std::int64_t quantity) {
  // A copy taken under the account lock, which is released before the request goes out. An account
  // switch during the request does not change the account it names. With no account set, the query
  // carries an empty accountId.
  std::string account = account_or_empty();
  // Text values are encoded so that they cannot alter the query: a bare "A&B" would end the symbol
  // at "A" and begin another parameter.
  std::string url =
      endpoint(fmt::format("/api/shortlocate/issue?accountId={}&symbol={}&quantity={}",
                           net::encode_query_value(account), net::encode_query_value(symbol), quantity));
  log::debug("[sls] POST {}\n", url);
  net::HttpOutcome outcome = send_session("POST", std::move(url), std::string{});
  // Unlike the history request, a failure is returned to the caller as well as logged. This
  // includes a session that has ended, where send refuses before anything goes out.
  if (net::is_failure(outcome)) {
    log::debug("[sls] issue failed: {}\n", net::failure_description(outcome));
    return fail(net::wrapped_error("Short locate issue failed: ", outcome));
  }
  // Checked first so that the reply is not read and cut for a line nobody will see.
  if (debug_enabled()) {
    log::debug("[sls] issue response: {}\n", excerpt(outcome->text().value_or(std::string{}), kReplyExcerpt));
  }
  return {};
}

Result<void> DxTradeHandle::accept_short_locate(const std::string& locate_id) {
  std::string account = account_or_empty();
  // The locate id travels as shortLocateOrderId here but as locateId when declining, so the two
  // queries are not interchangeable.
  std::string url =
      endpoint(fmt::format("/api/shortlocate/accept?accountId={}&shortLocateOrderId={}",
                           net::encode_query_value(account), net::encode_query_value(locate_id)));
  log::debug("[sls] POST {} (accept)\n", url);
  net::HttpOutcome outcome = send_session("POST", std::move(url), std::string{});
  if (net::is_failure(outcome)) {
    log::debug("[sls] accept failed: {}\n", net::failure_description(outcome));
    return fail(net::wrapped_error("Short locate accept failed: ", outcome));
  }
  return {};
}

// Same course as accept_short_locate, with its own path and id parameter.
Result<void> DxTradeHandle::decline_short_locate(const std::string& locate_id) {
  std::string account = account_or_empty();
  std::string url =
      endpoint(fmt::format("/api/shortlocate/decline?accountId={}&locateId={}",
                           net::encode_query_value(account), net::encode_query_value(locate_id)));
  log::debug("[sls] POST {} (decline)\n", url);
  net::HttpOutcome outcome = send_session("POST", std::move(url), std::string{});
  if (net::is_failure(outcome)) {
    log::debug("[sls] decline failed: {}\n", net::failure_description(outcome));
    return fail(net::wrapped_error("Short locate decline failed: ", outcome));
  }
  return {};
}

}  // namespace tollvane::dxtrade
