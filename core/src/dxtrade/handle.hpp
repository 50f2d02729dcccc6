#pragma once
// The DXtrade connector's command handle: the BrokerHandle of one logged-in web session.
//
// Everything a trading operation needs is fixed once the handle exists (base URL, CSRF
// token, push tracking id, default stock route, the HTTP client), except two values that
// change under their own mutex: the session cookie jar (replaced in part by an account
// switch) and the account the operations act for. Locking rules:
//   - the only request sent while a lock is held is the account switch, which holds the
//     cookie lock from the start of its request until its Set-Cookie headers are merged,
//     so headers built meanwhile wait and then carry the switch's cookies;
//   - every other operation takes the cookie lock only to build its header list and the
//     account lock only to copy the account id;
//   - no operation holds both locks at once.
//
// A web session ends: the platform answers a request with 401 or 403 once the session has
// expired or the platform restarted, and the owner disconnects a handle whose session it is
// replacing. From then on the handle sends nothing more (an order must never go out on a
// session that is being replaced) and says why through is_connected() and session_end().

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/auth.hpp"
#include "net/http.hpp"
#include "tollvane/broker.hpp"
#include "tollvane/log.hpp"

namespace tollvane::dxtrade {

// Whether the connector writes its debug lines (TOLLVANE_DEBUG set; read once per process).
inline bool debug_enabled() {
  return log::debug_enabled();
}

// What login and session setup hand over to the handle.
struct DxTradeHandleParts {
  std::string base_url;                            // trailing "/" are removed by the handle
  std::string csrf_token;                          // empty when the start page had none
  std::string tracking_id;                         // of the last push handshake; may be empty
  std::optional<std::string> default_stock_route;  // added to every order when present
  std::shared_ptr<net::HttpTransport> client;      // the session's HTTP client; never null
  CookieJar cookies;                               // the session cookies collected so far
  std::optional<std::string> account_id;           // the account operations act for
};

class DxTradeHandle final : public BrokerHandle {
 public:
  explicit DxTradeHandle(DxTradeHandleParts parts);
  static std::shared_ptr<DxTradeHandle> create(DxTradeHandleParts parts);

  // Order entry.
  Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override;
  Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
  // The pre-check alone (a 4xx answer refuses the order, its body is the reason). The
  // order: alone once checked, or after a pre-check as the web client sends one (its answer
  // goes to the log; the order goes out whatever it said); the key is the order's request id.
  OrderCheck check_order(const OrderTicket& ticket) override;
  Result<SubmittedOrder> submit_order(const OrderTicket& ticket, Precheck precheck) override;

  // Account, symbols, instruments, quotes.
  Result<void> switch_account(const std::string& account_id) override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
  Result<Instrument> get_instrument_info(const std::string& symbol) override;
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  [[nodiscard]] std::string broker_name() const override { return "dxtrade"; }

  // The session's end: after disconnect() or a 401/403 answer every request is refused
  // before it is sent.
  void disconnect() override;
  [[nodiscard]] bool is_connected() const override;
  [[nodiscard]] std::optional<std::string> session_end() const override;

  // Order history and short locates.
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity) override;
  Result<void> accept_short_locate(const std::string& locate_id) override;
  Result<void> decline_short_locate(const std::string& locate_id) override;
  [[nodiscard]] Result<void> offers_short_locates() const override { return {}; }

  // The Session header set (16 lines) with the jar as it is now; waits while an account
  // switch holds the jar.
  [[nodiscard]] net::HeaderList auth_headers() const;

  [[nodiscard]] const std::string& base_url() const { return identity_.base_url; }
  [[nodiscard]] const std::string& csrf_token() const { return identity_.csrf_token; }
  [[nodiscard]] const std::string& tracking_id() const { return identity_.tracking_id; }
  [[nodiscard]] const std::optional<std::string>& default_stock_route() const { return default_stock_route_; }
  // A copy, taken under the account lock.
  [[nodiscard]] std::optional<std::string> account_id() const;
  // The jar's Cookie header text, taken under the cookie lock.
  [[nodiscard]] std::string cookie_header() const { return cookies_.to_header_string(); }

 private:
  // base_url followed by `path_and_query` (whose values the caller has encoded).
  [[nodiscard]] std::string endpoint(std::string_view path_and_query) const;
  // One session request: `headers` in list order, and no body (nullopt), an empty body or
  // a JSON text. No lock is held while it is in flight.
  // `at_most_once`: order entry (see net::HttpRequest::at_most_once).
  net::HttpOutcome send(std::string method, std::string url, net::HeaderList headers,
                        std::optional<std::string> body, bool at_most_once = false) const;
  // The same with a fresh Session header set.
  net::HttpOutcome send_session(std::string method, std::string url, std::optional<std::string> body,
                                bool at_most_once = false) const;
  // Notes the first reason the platform gave for ending the session.
  void note_session_end(std::string reason) const;
  // The account id for a request: the empty text when none is set.
  [[nodiscard]] std::string account_or_empty() const;

  SessionIdentity identity_;
  std::optional<std::string> default_stock_route_;
  std::shared_ptr<net::HttpTransport> client_;
  GuardedCookieJar cookies_;
  mutable std::mutex account_mutex_;
  std::optional<std::string> account_id_;
  std::atomic<bool> disconnected_{false};
  mutable std::atomic<bool> ended_by_platform_{false};
  mutable std::mutex end_mutex_;
  mutable std::optional<std::string> end_reason_;  // under end_mutex_
};

}  // namespace tollvane::dxtrade
