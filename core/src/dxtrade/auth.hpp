#pragma once
// The DXtrade web session as the platform's browser client keeps it: the session cookie
// jar, the CSRF token scraped from the start page, the five fixed header sets of the
// REST requests, and the account-switch request.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "net/http.hpp"
#include "tollvane/error.hpp"

namespace tollvane::dxtrade {

// Session cookies by name: one value per name, no attributes. Filled only from the
// start page, the login and the account-switch responses. Not synchronised; the handle
// keeps it in a GuardedCookieJar.
class CookieJar {
 public:
  // Reads every Set-Cookie header of the response (name matched without regard to case,
  // in received order) and stores "name=value" from the text before the first ";".
  // Headers without "=" are skipped; nothing is ever removed; never fails.
  void merge_from_response(const net::HttpResponse& response);
  // Stores one Set-Cookie header value by the same rule.
  void merge_set_cookie(std::string_view set_cookie_value);

  // "name=value" pairs joined with "; "; the empty text for an empty jar.
  [[nodiscard]] std::string to_header_string() const;

  [[nodiscard]] const std::map<std::string, std::string>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string> entries_;
};

// The jar under its own mutex, as the session handle shares it between threads. The
// lock is held only to copy or change the jar, except during an account switch, which
// holds it until the switch response's cookies are merged (`with_lock`).
class GuardedCookieJar {
 public:
  GuardedCookieJar() = default;
  explicit GuardedCookieJar(CookieJar jar) : jar_(std::move(jar)) {}

  [[nodiscard]] std::string to_header_string() const {
    std::lock_guard lock(mutex_);
    return jar_.to_header_string();
  }

  // Runs `action(CookieJar&)` with the lock held and returns its result.
  template <typename Action>
  decltype(auto) with_lock(Action&& action) {
    std::lock_guard lock(mutex_);
    return std::forward<Action>(action)(jar_);
  }

 private:
  mutable std::mutex mutex_;
  CookieJar jar_;
};

// The CSRF token of the start page: the content attribute that follows the first
// name="csrf" (up to the next double quote), taken as it stands; empty when absent.
std::string find_csrf_token(std::string_view page);

// What the Session and Switch header sets are built from; fixed once the handle exists.
struct SessionIdentity {
  std::string base_url;     // without trailing "/"; Origin, and with "/" the Referer
  std::string csrf_token;   // possibly empty
  std::string tracking_id;  // the push connection's Atmosphere id; possibly empty
};

// The five header sets, in the order their lines are set on a request.
net::HeaderList page_headers();
net::HeaderList login_headers(std::string_view base_url, std::string_view cookie_header);
net::HeaderList switch_headers(std::string_view base_url, std::string_view csrf_token,
                               std::string_view cookie_header);
net::HeaderList session_headers(const SessionIdentity& session, std::string_view cookie_header);
net::HeaderList settings_headers(std::string_view csrf_token, std::string_view cookie_header);

// The Session header set (16 lines) of every trading operation, its Cookie line read
// from the jar at the time of the call. Waits while an account switch holds the jar.
net::HeaderList auth_headers(const SessionIdentity& session, const GuardedCookieJar& cookies);

// Moves the platform session to `account_id`: POST "{base}/api/accounts/switch?accountId="
// with the Switch header set and no body; the response's cookies (also of a refusal) are
// merged into `jar`. A refusal (status 400 or more) is written as an "[auth]" line and is
// not an error; a transport failure is the Http variant with the client's description.
Result<void> switch_account(net::HttpTransport& client, std::string_view base_url,
                            std::string_view csrf_token, std::string_view account_id, CookieJar& jar);

}  // namespace tollvane::dxtrade
