// The DXtrade health check: the network steps, then the platform's own: start page with
// its CSRF token, login, and the upgrade of the push channel. The credentials are read
// from the store, sent only in the login request, and never appear in a step's text.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "diagnose/credential_check.hpp"
#include "diagnose/network_steps.hpp"
#include "diagnose/step_list.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/browser_identity.hpp"
#include "dxtrade/connect.hpp"
#include "dxtrade/ws.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "tollvane/credential_store.hpp"

namespace tollvane {
namespace {

// The first line of an error text, with any copy of the login name or password masked:
// a platform may echo the login name in its refusal.
std::string shown_error(const Error& error, const dxtrade::Credentials& credentials) {
  std::string text = error.to_string();
  for (const std::string* secret : {&credentials.login, &credentials.password}) {
    if (secret->empty()) continue;
    for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
      text.replace(at, secret->size(), "[redacted]");
    }
  }
  if (auto end = text.find('\n'); end != std::string::npos) text = text.substr(0, end) + " ...";
  return text;
}

// Only the platform's answer to the login request is a refusal: an answer that says the login
// failed, or a 401 / 403 status (http_status_error's "HTTP {status} from ..."). A transport
// failure or any other status says nothing about the login name and password.
bool is_refused_login(const Error& error) {
  if (error.kind == Error::Kind::Login) return true;
  return error.kind == Error::Kind::Http &&
         (error.message.starts_with("HTTP 401 from ") || error.message.starts_with("HTTP 403 from "));
}

}  // namespace

LoginTrial try_dxtrade_login(const Config& config, const std::string& login, const std::string& password) {
  using Outcome = LoginTrial::Outcome;
  const dxtrade::Credentials credentials{login, password};
  const std::string base_url = dxtrade::trim_trailing_slashes(config.broker.base_url);
  auto client = net::HttpClient::create(std::string(dxtrade::kChromeUserAgent));
  if (!client) return {Outcome::Unreachable, client.error().to_string()};
  dxtrade::CookieJar jar;
  if (auto token = dxtrade::open_start_page(**client, base_url, jar); !token) {
    return {Outcome::Unreachable, shown_error(token.error(), credentials)};
  }
  auto logged_in = dxtrade::log_in(**client, base_url, credentials, jar);
  if (logged_in) return {Outcome::Accepted, "the platform accepted the login"};
  const Outcome outcome = is_refused_login(logged_in.error()) ? Outcome::Refused : Outcome::Unreachable;
  return {outcome, shown_error(logged_in.error(), credentials)};
}

std::vector<DiagnosticStep> diagnose_dxtrade(const Config& config, const StepObserver& on_step) {
  using namespace diagnose;
  StepList steps(on_step);
  const std::string base_url = dxtrade::trim_trailing_slashes(config.broker.base_url);
  auto url = net::parse_url(base_url);
  if (!url) {
    steps.push_back(failed("broker address resolves",
                           fmt::format("base_url {}: {}", base_url, url.error().message),
                           "set [broker] base_url to the platform's https:// address"));
    return steps.take();
  }
  const Endpoint where{url->host, url->port, url->host_is_ip_literal};
  AddressList addresses;
  steps.push_back(resolve_step(where, addresses));
  if (!steps.back().ok) return steps.take();
  steps.push_back(tcp_step(where, addresses));
  if (!steps.back().ok) return steps.take();
  if (url->secure) {
    steps.push_back(tls_step(where, addresses));
    if (!steps.back().ok) return steps.take();
  } else {
    DiagnosticStep plain = passed("TLS verifies", "not used: the address is plain http");
    plain.warning = "the connection is not encrypted";
    steps.push_back(std::move(plain));
  }

  const char* page_step = "login page answers with a CSRF token";
  auto client = net::HttpClient::create(std::string(dxtrade::kChromeUserAgent));
  if (!client) {
    steps.push_back(failed(page_step, client.error().to_string(), "the HTTP library could not start"));
    return steps.take();
  }
  dxtrade::CookieJar jar;
  auto token = dxtrade::open_start_page(**client, base_url, jar);
  if (!token) {
    steps.push_back(
        failed(page_step, token.error().to_string(), "check that base_url is the platform's start page"));
    return steps.take();
  }
  if (token->empty()) {
    steps.push_back(failed(page_step, "the page carries no csrf token",
                           "check that base_url is the root of a DXtrade platform"));
    return steps.take();
  }
  steps.push_back(passed(page_step, "token present"));

  const char* login_step = "login succeeds";
  auto store = open_credential_store(config.credentials.store);
  if (!store) {
    steps.push_back(
        failed(login_step, store.error().to_string(), "set [credentials] store = \"auto\" or \"kernel\""));
    return steps.take();
  }
  auto credentials = dxtrade::read_credentials(**store);
  if (!credentials) {
    // Only a store that answered that it has no entry is a reason to store them; one that
    // could not tell (no answer, a locked collection) may hold them.
    auto present = credentials_present(**store);
    steps.push_back(failed(login_step, credentials.error().to_string(),
                           present && !*present
                               ? "store the login name and password with `tollvane-cli login`"
                               : STORE_UNREADABLE_FIX));
    return steps.take();
  }
  auto logged_in = dxtrade::log_in(**client, base_url, *credentials, jar);
  if (!logged_in) {
    steps.push_back(failed(login_step, shown_error(logged_in.error(), *credentials),
                           "check the login name and password; store them again with `tollvane-cli login`"));
    *credentials = {};
    return steps.take();
  }
  *credentials = {};
  steps.push_back(passed(login_step, "the platform accepted the login"));

  const char* push_step = "push channel upgrades";
  auto push = dxtrade::handshake(base_url, jar.to_header_string());
  if (!push) {
    steps.push_back(failed(push_step, push.error().to_string(),
                           "a proxy or firewall may block WebSocket upgrades to the platform"));
    return steps.take();
  }
  (void)push->connection.close();
  // An upgrade alone proves little: a session needs the account list over the channel, as
  // every command's connection does (a channel that stays silent, trickles, sends garbage
  // or floods control frames fails here as it would there).
  if (!push->state.current_account && !push->report.account_list) {
    steps.push_back(
        failed(push_step,
               "no account list from the platform: " + dxtrade::describe_missing_account_list(push->report),
               "the platform may be down, or it refused the session; try again later, and check "
               "that no proxy cuts or alters WebSocket traffic to it"));
    return steps.take();
  }
  steps.push_back(passed(push_step, fmt::format("{} accounts announced", push->state.accounts.size())));
  return steps.take();
}

}  // namespace tollvane
