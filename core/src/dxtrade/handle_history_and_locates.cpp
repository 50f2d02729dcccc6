// Order history and short locates of the DXtrade handle: POSTs with an empty body that
// only start something on the platform; the results arrive over the push connection.
#include <fmt/format.h>

#include "dxtrade/handle.hpp"
#include "dxtrade/handle_excerpt.hpp"
#include "net/url.hpp"
#include "text/peer_text.hpp"
#include "tollvane/log.hpp"
#include "tollvane/peer_field.hpp"

namespace tollvane::dxtrade {
namespace {

constexpr std::size_t kReplyExcerpt = 500;

// The platform refuses an answer to a locate it does not know (404) or one that is no
// longer an open offer (400: answered already, or expired); the error says which, with the
// platform's own words, rather than only the status.
Error locate_answer_error(std::string_view action, const std::string& locate_id,
                          const net::HttpOutcome& outcome) {
  const std::string prefix = fmt::format("Short locate {} failed: ", action);
  if (!outcome || (outcome->status != 400 && outcome->status != 404))
    return net::wrapped_error(prefix, outcome);
  const std::string why =
      outcome->status == 404
          ? fmt::format("the platform knows no short locate {}", text::peer_field(locate_id))
          : fmt::format("short locate {} is not an open offer", text::peer_field(locate_id));
  const std::string said = outcome->body_error ? std::string{} : text::peer_excerpt(outcome->body);
  return Error::http(fmt::format("{}{} ({}{}{})", prefix, why, net::failure_description(outcome),
                                 said.empty() ? "" : ": ", said));
}

}  // namespace

Result<void> DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  std::string url = endpoint(fmt::format("/api/orders/historyToOrders?from={}&to={}", from_ms, to_ms));
  log::debug("[orders] POST {}\n", url);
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
  std::string account = account_or_empty();
  std::string url =
      endpoint(fmt::format("/api/shortlocate/issue?accountId={}&symbol={}&quantity={}",
                           net::encode_query_value(account), net::encode_query_value(symbol), quantity));
  log::debug("[sls] POST {}\n", url);
  net::HttpOutcome outcome = send_session("POST", std::move(url), std::string{});
  if (net::is_failure(outcome)) {
    log::debug("[sls] issue failed: {}\n", net::failure_description(outcome));
    return fail(net::wrapped_error("Short locate issue failed: ", outcome));
  }
  if (debug_enabled()) {
    log::debug("[sls] issue response: {}\n", excerpt(outcome->text().value_or(std::string{}), kReplyExcerpt));
  }
  return {};
}

Result<void> DxTradeHandle::accept_short_locate(const std::string& locate_id) {
  std::string account = account_or_empty();
  std::string url =
      endpoint(fmt::format("/api/shortlocate/accept?accountId={}&shortLocateOrderId={}",
                           net::encode_query_value(account), net::encode_query_value(locate_id)));
  log::debug("[sls] POST {} (accept)\n", url);
  net::HttpOutcome outcome = send_session("POST", std::move(url), std::string{});
  if (net::is_failure(outcome)) {
    log::debug("[sls] accept failed: {}\n", net::failure_description(outcome));
    return fail(locate_answer_error("accept", locate_id, outcome));
  }
  return {};
}

Result<void> DxTradeHandle::decline_short_locate(const std::string& locate_id) {
  std::string account = account_or_empty();
  std::string url =
      endpoint(fmt::format("/api/shortlocate/decline?accountId={}&locateId={}",
                           net::encode_query_value(account), net::encode_query_value(locate_id)));
  log::debug("[sls] POST {} (decline)\n", url);
  net::HttpOutcome outcome = send_session("POST", std::move(url), std::string{});
  if (net::is_failure(outcome)) {
    log::debug("[sls] decline failed: {}\n", net::failure_description(outcome));
    return fail(locate_answer_error("decline", locate_id, outcome));
  }
  return {};
}

}  // namespace tollvane::dxtrade
