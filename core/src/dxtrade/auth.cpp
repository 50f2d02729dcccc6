/*
 * Assembles the header lists of the REST requests, keeps the session cookies between responses,
 * cuts the CSRF token out of the start page and sends the account switch. The header sets are put
 * together from small helpers that append in call order, so the order of the calls is the order of
 * the lines. Cookies go round: Set-Cookie values are merged into a jar, and the jar's text becomes
 * the Cookie line of a later request. auth_headers reads that text through the locked jar, while
 * switch_account works on a plain jar that must stay exclusive to it for the whole call.
 */
#include "dxtrade/auth.hpp"

#include <fmt/format.h>

#include "dxtrade/browser_identity.hpp"
#include "net/header_text.hpp"
#include "net/url.hpp"
#include "text/peer_text.hpp"
#include "tollvane/log.hpp"

namespace tollvane::dxtrade {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";
constexpr std::string_view kPageAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8";
constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";
// Around a cookie's name and value: white space in the C locale's sense.
constexpr std::string_view kCookieSpace = " \t\r\n\f\v";

// Copies both texts, so the list may outlive the views; the Referer value, for one, is a
// temporary. A name already in the list is not looked for, so adding it twice gives two lines.
void add(net::HeaderList& headers, std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

// The browser-fetch lines shared by the Login, Switch and Session sets.
void add_client_hints(net::HeaderList& headers) {
  add(headers, "Sec-CH-UA", kSecChUa);
  add(headers, "Sec-CH-UA-Mobile", "?0");
  add(headers, "Sec-CH-UA-Platform", kSecChUaPlatform);
}

// Expects base_url without a trailing slash, since one is appended for the Referer.
void add_fetch_tail(net::HeaderList& headers, std::string_view base_url, std::string_view cookie_header) {
  add(headers, "Sec-Fetch-Dest", "empty");
  add(headers, "Sec-Fetch-Mode", "cors");
  add(headers, "Sec-Fetch-Site", "same-origin");
  add(headers, "Origin", base_url);
  add(headers, "Referer", std::string(base_url) + "/");
  add(headers, "Cookie", cookie_header);
}

void add_xhr_head(net::HeaderList& headers) {
  add(headers, "Content-Type", kJsonContentType);
  add(headers, "Accept", "*/*");
  add(headers, "Accept-Language", kAcceptLanguage);
  add(headers, "Accept-Encoding", kAcceptEncoding);
  add(headers, "X-Requested-With", "XMLHttpRequest");
}

}  // namespace

// Only the first "=" separates name from value: "sid=a=b; Path=/" is stored as sid with the value
// "a=b". Without a ";" the whole text is the pair.
void CookieJar::merge_set_cookie(std::string_view set_cookie_value) {
  std::string_view pair = set_cookie_value.substr(0, set_cookie_value.find(';'));
  auto equals = pair.find('=');
  if (equals == std::string_view::npos) return;
  std::string value(net::trim(pair.substr(equals + 1), kCookieSpace));
  // A session cookie must never show in a quoted reply.
  text::remember_issued_secret(value);
  // A later cookie of the same name replaces the earlier one, and an empty value is kept as an
  // entry. The value is moved away here, so it has to be registered as a secret before this line.
  entries_.insert_or_assign(std::string(net::trim(pair.substr(0, equals), kCookieSpace)), std::move(value));
}

void CookieJar::merge_from_response(const net::HttpResponse& response) {
  for (const std::string& value : response.header_values("Set-Cookie")) merge_set_cookie(value);
}

// The map sorts by name, so the text does not follow the order of arrival: b=2 merged before a=1
// still gives "a=1; b=2".
std::string CookieJar::to_header_string() const {
  std::string text;
  for (const auto& [name, value] : entries_) {
    if (!text.empty()) text += "; ";
    text += name;
    text += '=';
    text += value;
  }
  return text;
}

std::string find_csrf_token(std::string_view page) {
  auto name = page.find(R"(name="csrf")");
  if (name == std::string_view::npos) return {};
  constexpr std::string_view kContent = R"(content=")";
  auto content = page.find(kContent, name);
  if (content == std::string_view::npos) return {};
  // Points just past the opening quote, so content="ab12" yields ab12 and content="" yields the
  // empty text, the same result as a missing token.
  auto start = content + kContent.size();
  auto end = page.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(page.substr(start, end - start));
}

net::HeaderList page_headers() {
  net::HeaderList headers;
  add(headers, "Accept", kPageAccept);
  add(headers, "Accept-Language", kAcceptLanguage);
  add(headers, "Accept-Encoding", kAcceptEncoding);
  add_client_hints(headers);
  add(headers, "Sec-Fetch-Dest", "document");
  add(headers, "Sec-Fetch-Mode", "navigate");
  add(headers, "Sec-Fetch-Site", "none");
  add(headers, "Sec-Fetch-User", "?1");
  add(headers, "Upgrade-Insecure-Requests", "1");
  return headers;
}

net::HeaderList login_headers(std::string_view base_url, std::string_view cookie_header) {
  net::HeaderList headers;
  add_xhr_head(headers);
  add_client_hints(headers);
  add_fetch_tail(headers, base_url, cookie_header);
  return headers;
}

net::HeaderList switch_headers(std::string_view base_url, std::string_view csrf_token,
                               std::string_view cookie_header) {
  net::HeaderList headers;
  add_xhr_head(headers);
  add(headers, "X-CSRF-Token", csrf_token);
  add_client_hints(headers);
  add_fetch_tail(headers, base_url, cookie_header);
  return headers;
}

net::HeaderList session_headers(const SessionIdentity& session, std::string_view cookie_header) {
  net::HeaderList headers;
  add_xhr_head(headers);
  add(headers, "X-CSRF-Token", session.csrf_token);
  add(headers, "X-Atmosphere-tracking-id", session.tracking_id);
  add_client_hints(headers);
  add_fetch_tail(headers, session.base_url, cookie_header);
  return headers;
}

net::HeaderList settings_headers(std::string_view csrf_token, std::string_view cookie_header) {
  net::HeaderList headers;
  add(headers, "Content-Type", kJsonContentType);
  add(headers, "X-CSRF-Token", csrf_token);
  add(headers, "Cookie", cookie_header);
  return headers;
}

// The cookie text is a copy, so the returned list does not change when the jar does.
net::HeaderList auth_headers(const SessionIdentity& session, const GuardedCookieJar& cookies) {
  // The lock is held only while the jar is read, never while a request is sent.
  std::string cookie_header = cookies.to_header_string();
  return session_headers(session, cookie_header);
}

Result<void> switch_account(net::HttpTransport& client, std::string_view base_url,
                            std::string_view csrf_token, std::string_view account_id, CookieJar& jar) {
  net::HttpRequest request;
  request.method = "POST";
  request.url =
      fmt::format("{}/api/accounts/switch?accountId={}", base_url, net::encode_query_value(account_id));
  request.headers = switch_headers(base_url, csrf_token, jar.to_header_string());
  // A false outcome means that no response came, and the jar is left untouched. A refusal by
  // status is still a response and is handled below.
  net::HttpOutcome outcome = client.send(request);
  if (!outcome) return fail(http_transport_error(outcome.error().description));
  jar.merge_from_response(*outcome);
  if (outcome->is_status_failure()) {
    // The platform refusing the switch is reported, not treated as an error.
    std::string body = outcome->text().value_or(std::string{});
    log::line("[auth] switch_account got {} for account {}: {}\n", outcome->status, account_id,
              text::peer_excerpt(body));
  }
  // Also reached after a refusal, so the caller cannot tell from this result whether the account
  // really changed.
  return {};
}

}  // namespace tollvane::dxtrade
