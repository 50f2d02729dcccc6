// The Interactive Brokers health check: the gateway address, the TCP connection, the TWS
// API handshake (server version 187..200), the managed accounts, and whether the configured
// account is one of them and may be traded (paper, or live allowed).

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diagnose/network_steps.hpp"
#include "diagnose/step_list.hpp"
#include "ibkr/fetch.hpp"
#include "tws/client.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane {
namespace {

constexpr const char* DEFAULT_GATEWAY = "127.0.0.1:4002";
constexpr std::int32_t DEFAULT_CLIENT_ID = 2001;

std::optional<diagnose::Endpoint> split_address(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const char* first = address.data() + colon + 1;
  const char* last = address.data() + address.size();
  auto [end, error] = std::from_chars(first, last, port);
  if (error != std::errc{} || end != last || port == 0 || port > 65535) return std::nullopt;
  return diagnose::Endpoint{host, static_cast<std::uint16_t>(port), false};
}

// Paper accounts of Interactive Brokers carry the "DU" prefix.
bool is_paper(const std::string& account) {
  return account.starts_with("DU");
}

bool mentions_reset(const std::string& text) {
  return text.find("connection reset") != std::string::npos ||
         text.find("Connection reset") != std::string::npos;
}

// A gateway that accepts the connection and resets it at once refuses this host (it may
// come as soon as the TCP connection, or during the handshake).
constexpr const char* RESET_FIX =
    "the gateway reset the connection: in TWS / IB Gateway enable the API socket clients and allow "
    "connections from this host (Trusted IPs), then see the gateway's log for why it closed the connection";

// What to do about a failed handshake, from what went wrong: a client id in use and a
// reset connection are settings of this host or of the gateway, not of its version.
std::string handshake_fix(const Error& error, std::int32_t client_id) {
  const std::string& text = error.message;
  if (text.starts_with("TWS error 326:")) {
    return fmt::format(
        "client id {} is in use by another API connection to this gateway: another program (or a running "
        "`tollvane-cli watch`) holds it, and every command would be refused the same way; close that "
        "program, or set `client_id` in [broker] to a number no other program uses",
        client_id);
  }
  if (mentions_reset(text)) return RESET_FIX;
  return "update TWS / IB Gateway to a version that speaks server version 187 or newer, and allow API "
         "connections from this host";
}

}  // namespace

std::vector<DiagnosticStep> diagnose_ibkr(const Config& config, const StepObserver& on_step) {
  using namespace diagnose;
  StepList steps(on_step);
  const std::string address = config.broker.gateway_address.value_or(DEFAULT_GATEWAY);
  auto where = split_address(address);
  if (!where) {
    steps.push_back(failed("broker address resolves",
                           fmt::format("gateway_address {:?} is not host:port", address),
                           "set [broker] gateway_address to the gateway's host:port, e.g. 127.0.0.1:4002"));
    return steps.take();
  }
  AddressList addresses;
  steps.push_back(resolve_step(*where, addresses));
  if (!steps.back().ok) return steps.take();
  DiagnosticStep tcp = tcp_step(*where, addresses);
  if (!tcp.ok) {
    tcp.fix = mentions_reset(tcp.detail)
                  ? RESET_FIX
                  : "start TWS or IB Gateway, enable its API socket, and check the port (paper: 4002 / 7497)";
  }
  steps.push_back(std::move(tcp));
  if (!steps.back().ok) return steps.take();

  const char* handshake_step = "gateway handshake (server version 187..200)";
  // The check connects with the client id every command uses, so that an id another program
  // (or a running watch) holds fails here as it would fail them. The gateway refuses the
  // second connection with that id (error 326) and leaves the first alone.
  const std::int32_t client_id = config.broker.client_id.value_or(DEFAULT_CLIENT_ID);
  auto client = tws::Client::connect(address, client_id);
  if (!client) {
    steps.push_back(
        failed(handshake_step, client.error().to_string(), handshake_fix(client.error(), client_id)));
    return steps.take();
  }
  const int version = (*client)->server_version();
  if (version < tws::MIN_SERVER_VERSION || version > tws::MAX_SERVER_VERSION) {
    steps.push_back(failed(handshake_step, fmt::format("server version {}", version),
                           "update TWS / IB Gateway to a version that speaks server version 187 or newer"));
    return steps.take();
  }
  steps.push_back(passed(handshake_step, fmt::format("server version {}", version)));

  const char* accounts_step = "managed accounts arrive";
  // Bounded like the same step of every command's connection: a gateway that goes silent
  // after the start of the API, or stops inside a message, fails this step by name.
  auto accounts = (*client)->managed_accounts(ibkr::SNAPSHOT_STEP_LIMIT);
  if (!accounts) {
    steps.push_back(
        failed(accounts_step, accounts.error().to_string(),
               "the gateway stopped answering after the start of the API: restart TWS / IB Gateway, "
               "and see its log if it happens again"));
    return steps.take();
  }
  if (accounts->empty()) {
    steps.push_back(failed(accounts_step, "the gateway listed no accounts",
                           "log in to TWS / IB Gateway with a user that has an account"));
    return steps.take();
  }
  steps.push_back(passed(accounts_step, fmt::format("{}", fmt::join(*accounts, ", "))));

  const char* account_step = "account is available and paper or allowed";
  const std::string account = config.account.id.value_or(accounts->front());
  if (std::find(accounts->begin(), accounts->end(), account) == accounts->end()) {
    steps.push_back(failed(account_step, fmt::format("{} is not among the managed accounts", account),
                           "set [account] id to one of the managed accounts"));
    return steps.take();
  }
  if (!is_paper(account) && !config.account.allow_live) {
    steps.push_back(failed(account_step, fmt::format("{} is a live account", account),
                           "use a paper account, or set [account] allow_live = true to trade live"));
    return steps.take();
  }
  steps.push_back(
      passed(account_step, fmt::format("{} ({})", account, is_paper(account) ? "paper" : "live, allowed")));
  return steps.take();
}

}  // namespace tollvane
