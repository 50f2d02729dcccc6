// The DXtrade handle's shared machinery (construction, headers, the session request) and
// the account switch. The other operations live in order_entry.cpp, instruments.cpp and
// history_and_locates.cpp.
#include "dxtrade/handle.hpp"

#include <utility>

#include <fmt/format.h>

namespace tollvane::dxtrade {
namespace {

// What a refused request says; nothing was sent.
constexpr const char* kSessionEnded = "the session has ended; nothing was sent";

// The platform's answer for a session it no longer accepts (expired, or lost in a restart).
bool ends_session(long status) {
  return status == 401 || status == 403;
}

// The endpoint's path for a message: no base URL, no query (its values may be private).
std::string_view endpoint_path(std::string_view url, std::string_view base_url) {
  if (url.starts_with(base_url)) url.remove_prefix(base_url.size());
  return url.substr(0, url.find_first_of("?#"));
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

DxTradeHandle::DxTradeHandle(DxTradeHandleParts parts)
    : identity_{without_trailing_slashes(std::move(parts.base_url)), std::move(parts.csrf_token),
                std::move(parts.tracking_id)},
      default_stock_route_(std::move(parts.default_stock_route)),
      client_(std::move(parts.client)),
      cookies_(std::move(parts.cookies)),
      account_id_(std::move(parts.account_id)) {}

std::shared_ptr<DxTradeHandle> DxTradeHandle::create(DxTradeHandleParts parts) {
  return std::make_shared<DxTradeHandle>(std::move(parts));
}

net::HeaderList DxTradeHandle::auth_headers() const {
  return dxtrade::auth_headers(identity_, cookies_);
}

std::optional<std::string> DxTradeHandle::account_id() const {
  std::lock_guard lock(account_mutex_);
  return account_id_;
}

std::string DxTradeHandle::account_or_empty() const {
  return account_id().value_or(std::string{});
}

std::string DxTradeHandle::endpoint(std::string_view path_and_query) const {
  std::string url = identity_.base_url;
  url += path_and_query;
  return url;
}

void DxTradeHandle::disconnect() {
  disconnected_.store(true);
}

bool DxTradeHandle::is_connected() const {
  return !disconnected_.load() && !ended_by_platform_.load();
}

std::optional<std::string> DxTradeHandle::session_end() const {
  std::lock_guard lock(end_mutex_);
  return end_reason_;
}

void DxTradeHandle::note_session_end(std::string reason) const {
  {
    std::lock_guard lock(end_mutex_);
    if (!end_reason_) end_reason_ = std::move(reason);
  }
  ended_by_platform_.store(true);
}

net::HttpOutcome DxTradeHandle::send(std::string method, std::string url, net::HeaderList headers,
                                     std::optional<std::string> body, bool at_most_once) const {
  // Checked right before the request goes out: an order queued while the session was being
  // replaced is refused here, never sent on the old session.
  if (!is_connected()) return std::unexpected(net::TransportFailure{kSessionEnded});
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.at_most_once = at_most_once;
  net::HttpOutcome outcome = client_->send(request);
  if (outcome && ends_session(outcome->status)) {
    note_session_end(fmt::format("the platform answered HTTP {} to {} {}", outcome->status, request.method,
                                 endpoint_path(request.url, identity_.base_url)));
  }
  return outcome;
}

net::HttpOutcome DxTradeHandle::send_session(std::string method, std::string url,
                                             std::optional<std::string> body, bool at_most_once) const {
  return send(std::move(method), std::move(url), auth_headers(), std::move(body), at_most_once);
}

Result<void> DxTradeHandle::switch_account(const std::string& account_id) {
  // The cookie lock stays held for the whole request, so headers built meanwhile wait and
  // then carry the cookies the switch response set.
  Result<void> switched = cookies_.with_lock([&](CookieJar& jar) {
    return dxtrade::switch_account(*client_, identity_.base_url, identity_.csrf_token, account_id, jar);
  });
  if (!switched) return switched;
  std::lock_guard lock(account_mutex_);
  account_id_ = account_id;
  return {};
}

}  // namespace tollvane::dxtrade
