// Login and session setup of the DXtrade back end, step by step as the platform's web
// client does it: start page (cookies, CSRF token), login, push connection with its
// initial snapshot, account switch and drain, a second push connection when the account
// changed, the live-account guard, the default stock route, and the handle.

#include "dxtrade/connect.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dxtrade/auth.hpp"
#include "dxtrade/browser_identity.hpp"
#include "dxtrade/envelope.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/ws.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "log/debug_format.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"
#include "state/unknown_account.hpp"
#include "text/peer_text.hpp"
#include "tollvane/credential_store.hpp"
#include "tollvane/dxtrade.hpp"
#include "tollvane/log.hpp"

namespace tollvane::dxtrade {
namespace {

using namespace std::chrono_literals;

constexpr auto kPauseAfterSwitch = 2s;
// Limits a single read during the drain, while kDrainWindow sets the deadline of the drain as a
// whole.
constexpr auto kDrainReadTimeout = 500ms;
constexpr auto kDrainWindow = 2s;
constexpr auto kPauseAfterSettingsMessage = 500ms;
// Serves both as the lookup key in the stored routes and as the last word of the settings key, so
// the two uses must keep the same spelling.
constexpr const char* kRouteInstrumentType = "STOCK";
constexpr const char* kFallbackRoute = "SMART";
constexpr const char* kRedacted = "[redacted]";

// Waits `length`, or less when the stop is requested meanwhile.
void pause(std::stop_token stop, std::chrono::milliseconds length) {
  // Nobody notifies this private condition variable, and the predicate stays false, so a spurious
  // wake-up does not end the wait. Only the time running out or the stop does. Nothing is
  // returned, so callers must check the token themselves.
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, length, [] { return false; });
}

Error stopped_error() {
  return Error::io("the connection attempt was stopped");
}

// The error names the entry that could not be read and carries the store's own message.
Result<std::string> read_credential(const CredentialStore& store, const std::string& name) {
  auto secret = store.read(name);
  if (!secret)
    return fail(
        Error::config(fmt::format("Failed to load {} from keyring: {}", name, secret.error().message)));
  return std::move(*secret);
}

}  // namespace

// A store that cannot be opened is reported in the words used for the username, the first entry
// that would have been read from it.
Result<Credentials> read_credentials(CredentialStoreChoice choice) {
  auto store = open_credential_store(choice);
  if (!store) {
    return fail(
        Error::config(fmt::format("Failed to load username from keyring: {}", store.error().message)));
  }
  return read_credentials(**store);
}

// Reads the username first and does not ask for the password when that fails, so the caller sees
// the first failure only.
Result<Credentials> read_credentials(const CredentialStore& store) {
  auto login = read_credential(store, CREDENTIAL_USERNAME);
  if (!login) return fail(std::move(login.error()));
  auto password = read_credential(store, CREDENTIAL_PASSWORD);
  if (!password) return fail(std::move(password.error()));
  return Credentials{std::move(*login), std::move(*password)};
}

// A page without a token is not an error: the empty text is returned and later goes into the
// X-CSRF-Token lines as it is.
Result<std::string> open_start_page(net::HttpTransport& client, const std::string& base_url, CookieJar& jar) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = base_url;
  request.headers = page_headers();
  auto response = net::library_result(client.send(request));
  if (!response) return fail(std::move(response.error()));
  // Merged before the body is read, because the login request must send back the cookies set here.
  jar.merge_from_response(*response);
  auto page = response->text();
  if (!page) return fail(std::move(page.error()));
  std::string csrf_token = find_csrf_token(*page);
  text::remember_issued_secret(csrf_token);
  return csrf_token;
}

// The verdict comes from the JSON answer, not from the fact that a response arrived. An answer
// that is not JSON is an Io error, while a readable one that does not report success is a Login
// error. The jar keeps the cookies of the response in either case.
Result<void> log_in(net::HttpTransport& client, const std::string& base_url, const Credentials& credentials,
                    CookieJar& jar) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/api/auth/login", base_url);
  request.headers = login_headers(base_url, jar.to_header_string());
  request.body = json::write_compact({{"username", credentials.login}, {"password", credentials.password}});
  auto response = net::library_result(client.send(request));
  if (!response) return fail(std::move(response.error()));
  jar.merge_from_response(*response);

  auto body = response->text();
  if (!body) return fail(std::move(body.error()));
  auto answer = json::decode_text(*body, [](json::Element root) { return json::read_any(root); });
  if (!answer) return fail(Error::io(fmt::format("Failed to read JSON: {}", answer.error().message)));
  if (!login_succeeded(*answer)) {
    // The details are redacted before the excerpt is made. The other way round, a cut through the
    // middle of a secret could leave a part that no longer matches.
    return fail(Error::login(fmt::format(
        "Login failed: {}",
        text::peer_excerpt(login_failure_details(*answer, credentials.login, credentials.password)))));
  }
  return {};
}

namespace {

std::size_t count_destinations(const AppState& state) {
  return state.short_locate_destinations.size();
}
std::size_t count_requests(const AppState& state) {
  return state.short_locate_requests.size();
}

// After the switch the platform pushes the account's data on the open connection; read it
// for a while so the snapshot reflects the switch.
void drain_after_switch(net::WebSocket& connection, AppState& state, std::stop_token stop) {
  // Leaves before the connection is touched; the caller turns the stop into an error.
  if (stop.stop_requested()) return;
  // Trips the connection's cutoff from the thread that requests the stop, so a read in progress
  // need not wait for its timeout. If the stop came after the check above, the constructor runs
  // the callback at once. Leaving the function unregisters it.
  std::stop_callback cut_off_on_stop(stop, [cutoff = connection.cutoff()] { cutoff.trip(); });
  set_read_timeout(connection, kDrainReadTimeout);
  // The lambdas hold the connection by reference, so this source must not be used after the
  // connection has gone or moved.
  MessageSource source{
      [&connection] { return connection.receive(); }, [] { return SteadyClock::now(); },
      [&connection](std::optional<SteadyClock::time_point> deadline) { connection.set_deadline(deadline); }};
  const ReplayedHistory replayed;  // the account's data as it stood: rejections in it are not news
  drain_messages(source, state, SteadyClock::now() + kDrainWindow);
  // Gives the connection the handshake's read limit again, because it stays in use when the
  // account did not change.
  set_read_timeout(connection, HANDSHAKE_READ_TIMEOUT);
}

// What the quote subscription made during setup needs of the session as it is now.
struct EarlySubscription {
  // Shared because both the short-lived handle in subscribe_early and the session's final handle
  // use the same client.
  std::shared_ptr<net::HttpClient> client;
  std::string base_url;
  std::string csrf_token;
  // nullopt: the caller asked for none. Else the symbols, to which each push connection adds
  // its snapshot's positions.
  std::optional<std::vector<std::string>> wanted;
  std::vector<std::string> done;  // subscribed on the current push connection
};

// Subscribes the wanted symbols and the snapshot's positions on the push connection that
// just opened: the platform sends a subscription's quotes to the connection its tracking id
// names, so this is the first moment the session can take it.
void subscribe_early(EarlySubscription& early, const HandshakeResult& push, const CookieJar& jar) {
  // Subscriptions belong to one push connection, so what was done on an earlier one no longer
  // counts. This must happen before the early returns, or old symbols would be reported for the
  // new connection.
  early.done.clear();
  if (!early.wanted) return;
  // Works on a copy, so positions found on the first connection are not carried into the wanted
  // list for a second one, which may show another account.
  std::vector<std::string> symbols = *early.wanted;
  for (const Position& position : push.state.positions) {
    // Adds a position's symbol only when it is not listed yet: wanted A, B with positions B, C
    // gives A, B, C. Positions without a symbol are passed over.
    if (position.symbol && std::find(symbols.begin(), symbols.end(), *position.symbol) == symbols.end())
      symbols.push_back(*position.symbol);
  }
  if (symbols.empty()) return;
  DxTradeHandleParts parts;
  parts.base_url = early.base_url;
  parts.csrf_token = early.csrf_token;
  // Must be the id of the connection that just opened, or the quotes would be sent elsewhere.
  parts.tracking_id = push.tracking_id;
  parts.client = early.client;
  // Copied, since the setup goes on using and changing its own jar. The handle built from these
  // parts lives only for the one call.
  parts.cookies = jar;
  (void)DxTradeHandle::create(std::move(parts))->subscribe_quotes(symbols);
  early.done = std::move(symbols);
}

// Moves the platform session to `target`; replaces `push` with a new connection when the
// platform's current account was another one, carrying short-locate data across.
Result<void> switch_to_target(net::HttpTransport& client, const std::string& base_url,
                              const std::string& csrf_token, const std::string& target, CookieJar& jar,
                              HandshakeResult& push, EarlySubscription& early, std::stop_token stop) {
  // Taken as a copy before the switch and the drain, because the drained messages may change the
  // state's current account to the target and hide that it was another one.
  const std::optional<std::string> current = push.state.current_account_id();
  // An unknown current account counts as a different one. Target 7 with current 7 keeps the
  // connection; current 8 or none opens a new one.
  const bool needs_new_ws = !current || *current != target;
  log::progress("[connect] Account switch: target={}, current={}, needs_new_ws={}\n", target,
                debug_format::of(current), needs_new_ws);
  log::progress("[connect] Pre-drain short locate: {} destinations, {} requests\n",
                count_destinations(push.state), count_requests(push.state));

  // Sent even when the target is already current. Only a transport failure ends the setup here; a
  // refusal has been logged by switch_account and the steps go on.
  if (auto switched = switch_account(client, base_url, csrf_token, target, jar); !switched) {
    return fail(std::move(switched.error()));
  }
  pause(stop, kPauseAfterSwitch);
  drain_after_switch(push.connection, push.state, stop);
  // Covers a stop during the request, the pause or the drain, since neither of the last two
  // reports one.
  if (stop.stop_requested()) return fail(stopped_error());
  log::progress("[connect] Post-drain short locate: {} destinations, {} requests\n",
                count_destinations(push.state), count_requests(push.state));

  if (needs_new_ws) {
    // Saved after the drain, so that whatever the switch brought is included, and before push is
    // replaced, which discards the old state.
    std::vector<std::string> saved_destinations = push.state.short_locate_destinations;
    std::vector<ShortLocateRequest> saved_requests = push.state.short_locate_requests;
    log::progress("[connect] Saved {} destinations and {} locates before new WS\n", saved_destinations.size(),
                  saved_requests.size());
    (void)push.connection.close();

    // The jar now holds the cookies of the switch response, so the new connection opens with the
    // session as it stands after the switch.
    auto reopened = handshake(base_url, jar.to_header_string(), stop);
    if (!reopened) return fail(std::move(reopened.error()));
    if (stop.stop_requested()) return fail(stopped_error());
    // Replaces connection, tracking id and state together. The subscription below reads the new id
    // and the new positions, so it has to follow.
    push = std::move(*reopened);
    subscribe_early(early, push, jar);
    log::progress("[connect] New WS handshake: {} destinations, {} requests\n",
                  count_destinations(push.state), count_requests(push.state));

    // The new connection may not repeat what the old one announced; a list it does send wins whole.
    if (push.state.short_locate_destinations.empty() && !saved_destinations.empty()) {
      log::debug("[connect] Merging {} saved short locate destinations from pre-switch WS\n",
                 saved_destinations.size());
      push.state.short_locate_destinations = std::move(saved_destinations);
    }
    // Judged separately from the destinations: if the new connection sent requests but no
    // destinations, only the saved destinations are put back.
    if (push.state.short_locate_requests.empty() && !saved_requests.empty()) {
      log::debug("[connect] Merging {} saved short locate requests from pre-switch WS\n",
                 saved_requests.size());
      push.state.short_locate_requests = std::move(saved_requests);
    }
  }
  log::progress("[connect] Final short locate: {} destinations, {} requests\n",
                count_destinations(push.state), count_requests(push.state));
  return {};
}

// A push channel that never brought the account list is a fault of the channel or the
// platform, never a question of live accounts: with allow_live the session would be empty,
// so that fails; without it the guard refuses as always, and these lines say why first.
Result<void> check_account_list(const HandshakeResult& push, bool allow_live) {
  // Either sign is enough. A list that arrived without naming a current account passes here and is
  // left to guard_live_account.
  if (push.state.current_account || push.report.account_list) return {};
  const std::string cause = describe_missing_account_list(push.report);
  if (allow_live) {
    return fail(Error::websocket(fmt::format(
        "no account list from the platform: {}. The platform may be down, or it refused the session.",
        cause)));
  }
  log::line("[connect] no account list from the platform: {}\n", cause);
  log::line(
      "[connect] the platform may be down, or it refused the session; the account is unknown for that "
      "reason, "
      "not because of allow_live\n");
  return {};
}

Result<void> guard_live_account(const AppState& state, bool allow_live) {
  if (allow_live) return {};
  // With no account there is nothing to show that it is a paper one, so unknown is refused just
  // like live.
  if (!state.current_account) return fail(Error::live_account_guard("unknown", std::nullopt));
  if (!state.current_account->is_paper()) {
    return fail(Error::live_account_guard(state.current_account->id, state.current_account->paper_money));
  }
  return {};
}

// Looks up the account first and the instrument type second; a miss at either level gives nullopt,
// not an empty route.
std::optional<std::string> stored_route(const AppState& state, const std::string& account_id) {
  auto routes = state.default_routes.find(account_id);
  if (routes == state.default_routes.end()) return std::nullopt;
  auto route = routes->second.find(kRouteInstrumentType);
  if (route == routes->second.end()) return std::nullopt;
  return route->second;
}

// The REST way of storing the route, for when the push connection cannot take the message.
void save_route_over_rest(net::HttpTransport& client, const std::string& base_url,
                          const std::string& csrf_token, const CookieJar& jar,
                          const nlohmann::json& settings) {
  net::HttpRequest request;
  request.method = "PUT";
  request.url = fmt::format("{}/api/users/settings", base_url);
  request.headers = settings_headers(csrf_token, jar.to_header_string());
  // The same settings object that the push message carries under its body, here wrapped in a
  // single "settings" member.
  request.body = json::write_compact({{"settings", settings}});
  net::HttpOutcome outcome = client.send(request);
  if (net::is_failure(outcome)) {
    log::line("[connect] WARNING: Could not set default stock route via REST: {}\n",
              net::failure_description(outcome));
    return;
  }
  // The response text is read only when it will be shown; the result of the save does not depend
  // on it.
  if (log::debug_enabled()) {
    log::debug("[connect] userSettings REST response: {}\n",
               text::peer_excerpt(outcome->text().value_or(std::string{}), {200, false}));
  }
}

// Makes sure the user's settings name a stock route for the account; returns the route the
// handle adds to stock orders. Failing to store it is reported, never fatal.
std::optional<std::string> settle_default_stock_route(net::HttpTransport& client, const std::string& base_url,
                                                      const std::string& csrf_token, const CookieJar& jar,
                                                      HandshakeResult& push,
                                                      const std::optional<std::string>& target,
                                                      std::stop_token stop) {
  const AppState& state = push.state;
  const std::optional<std::string> current = state.current_account_id();
  // The route of the current account, which may differ from the target's when the switch was
  // refused.
  std::optional<std::string> default_stock_route = current ? stored_route(state, *current) : std::nullopt;
  const bool user_has_route = state.has_user_route();
  log::debug("[connect] default_stock_route={} user_has_stock_route={}\n",
             debug_format::of(default_stock_route), user_has_route);
  // Nothing is written when the user already has a route, or when there is no target account to
  // build the key from.
  if (user_has_route || !target) return default_stock_route;

  // A route known for the target is preferred, and SMART is used only when there is none.
  const std::string route = stored_route(state, *target).value_or(kFallbackRoute);
  // Account 42 gives the key "DEFAULT_ORDER_ROUTE_42 STOCK", with a space before the type.
  const std::string key = fmt::format("DEFAULT_ORDER_ROUTE_{} {}", *target, kRouteInstrumentType);
  log::debug("[connect] USER_SETTINGS missing STOCK route — setting {}={}\n", key, route);
  const nlohmann::json settings = {{key, route}};
  const nlohmann::json message = {{"type", "SAVE_USER_SETTINGS"}, {"body", {{"settings", settings}}}};
  // Success means only that the message was written; no answer is awaited. The pause gives the
  // platform time to take it in before setup continues.
  if (auto sent = write_user_settings(push.connection, message); sent) {
    log::debug("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route\n");
    pause(stop, kPauseAfterSettingsMessage);
  } else {
    log::debug("[connect] WS settings write failed: {} — trying REST fallback\n", sent.error().to_string());
    save_route_over_rest(client, base_url, csrf_token, jar, settings);
  }
  // The current account's own route wins over the one just sent. The new route is used even if
  // storing it failed, because the handle adds it to the orders itself.
  if (!default_stock_route) default_stock_route = route;
  return default_stock_route;
}

// Empty secrets are left out because find with an empty text matches at position 0 of any text,
// which would redact everything.
bool contains_secret(std::string_view text, std::string_view login, std::string_view password) {
  return (!login.empty() && text.find(login) != std::string_view::npos) ||
         (!password.empty() && text.find(password) != std::string_view::npos);
}

// Returns a redacted copy and leaves the input alone. A string containing a secret is replaced
// whole, not just in the matching part: with the login "bob", "no user bob" becomes "[redacted]".
nlohmann::json redact(const nlohmann::json& value, std::string_view login, std::string_view password) {
  if (value.is_string()) {
    return contains_secret(value.get_ref<const std::string&>(), login, password) ? nlohmann::json(kRedacted)
                                                                                 : value;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(redact(item, login, password));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) {
      // Keys are checked as well as values. Two keys that both hold a secret fall together under
      // one redacted key, and the later item stays.
      out[contains_secret(key, login, password) ? std::string(kRedacted) : key] =
          redact(item, login, password);
    }
    return out;
  }
  return value;
}

}  // namespace

// Removes all trailing slashes, so the paths appended later, which begin with one, do not produce
// a double slash. A text of slashes only becomes empty.
std::string trim_trailing_slashes(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

// Only a real boolean true in loginInfoTO.successful counts. A missing member, the text "true" or
// the number 1 is a failed login, and the type check before get keeps it from throwing.
bool login_succeeded(const nlohmann::json& response) {
  if (!response.is_object()) return false;
  auto info = response.find("loginInfoTO");
  if (info == response.end() || !info->is_object()) return false;
  auto successful = info->find("successful");
  return successful != info->end() && successful->is_boolean() && successful->get<bool>();
}

std::string login_failure_details(const nlohmann::json& response, std::string_view login,
                                  std::string_view password) {
  try {
    // Redaction comes before dump because dump escapes characters: a password containing a double
    // quote would be written with a backslash in it and no longer match.
    return redact(response, login, password).dump(2);
  } catch (const nlohmann::json::exception&) {
    return {};  // text that is not UTF-8 cannot be written
  }
}

// Until the last block everything is held in locals, so an early return closes what was opened and
// hands out no partial session. The jar and push are passed by reference and change from step to
// step; later steps must read them afresh rather than keep earlier copies.
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
  const std::stop_token stop = options.stop;
  auto created = net::HttpClient::create(std::string(kChromeUserAgent), net::default_http_limits(), stop);
  if (!created) return fail(std::move(created.error()));
  std::shared_ptr<net::HttpClient> client = std::move(*created);
  const std::string base_url = trim_trailing_slashes(config.broker.base_url);

  auto credentials = read_credentials(config.credentials.store);
  if (!credentials) return fail(std::move(credentials.error()));
  // Whatever a peer echoes later, no quoted reply shows these.
  text::remember_secret(credentials->login);
  text::remember_secret(credentials->password);

  CookieJar jar;
  auto csrf_token = open_start_page(*client, base_url, jar);
  if (!csrf_token) return fail(std::move(csrf_token.error()));
  // The result is kept and checked only after the credentials are overwritten, so they are dropped
  // on failure too.
  auto logged_in = log_in(*client, base_url, *credentials, jar);
  // The secrets are not needed any more.
  credentials = Credentials{};
  if (!logged_in) return fail(std::move(logged_in.error()));

  auto push = handshake(base_url, jar.to_header_string(), stop);
  if (!push) return fail(std::move(push.error()));
  if (stop.stop_requested()) return fail(stopped_error());
  // Takes a copy of the token, because the original is still needed for the switch and the final
  // handle.
  EarlySubscription early{client, base_url, *csrf_token, options.quote_symbols, {}};
  subscribe_early(early, *push, jar);

  // The configured account comes first, then the one the platform shows as current. With neither,
  // the switch is skipped and the checks below deal with the missing account.
  std::optional<std::string> target =
      config.account.id ? config.account.id : push->state.current_account_id();
  if (target) {
    if (auto switched = switch_to_target(*client, base_url, *csrf_token, *target, jar, *push, early, stop);
        !switched) {
      return fail(std::move(switched.error()));
    }
  }
  // Runs after the switch, so it judges the connection the session will keep, and before the
  // guard, so that the cause of a missing account is reported first.
  if (auto listed = check_account_list(*push, config.account.allow_live); !listed) {
    return fail(std::move(listed.error()));
  }
  warn_about_unknown_account(push->state, config.account.id);
  // Looks at the account the state shows after the switch, not at the requested one. It stands
  // before the route step, so a refused account causes no change to the user's settings.
  if (auto guarded = guard_live_account(push->state, config.account.allow_live); !guarded) {
    return fail(std::move(guarded.error()));
  }
  std::optional<std::string> default_stock_route =
      settle_default_stock_route(*client, base_url, *csrf_token, jar, *push, target, stop);
  // The pause in the route step may have been cut short by a stop, which it does not report.
  if (stop.stop_requested()) return fail(stopped_error());

  DxTradeHandleParts parts;
  parts.base_url = base_url;
  parts.csrf_token = std::move(*csrf_token);
  // Has to belong to the same connection that the streamer takes over below.
  parts.tracking_id = push->tracking_id;
  parts.default_stock_route = std::move(default_stock_route);
  parts.client = client;
  parts.cookies = std::move(jar);
  // Read before the state is moved into the session further down.
  parts.account_id = config.account.id ? config.account.id : push->state.current_account_id();

  BrokerSession session;
  session.handle = DxTradeHandle::create(std::move(parts));
  // The streamer takes ownership of the connection; push must not be used for reading or writing
  // from here on.
  session.streamer = std::make_unique<DxTradeStreamer>(std::move(push->connection));
  session.state = std::move(push->state);
  // Lists the symbols asked for on the connection being handed over, and is empty when the caller
  // wanted no subscription.
  session.subscribed_quotes = std::move(early.done);
  return session;
}

}  // namespace tollvane::dxtrade
