// The DXtrade handle's shared machinery (construction, headers, the session request) and
// the account switch. The other operations live in order_entry.cpp, instruments.cpp and
// history_and_locates.cpp.
#include "dxtrade/handle.hpp"

#include <utility>

namespace tollvane::dxtrade {
namespace {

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

net::HttpOutcome DxTradeHandle::send(std::string method, std::string url, net::HeaderList headers,
                                     std::optional<std::string> body, bool at_most_once) const {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.at_most_once = at_most_once;
  return client_->send(request);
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
