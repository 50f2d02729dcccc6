#include "ibkr/connect.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ibkr/convert.hpp"
#include "ibkr/fetch.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/streaming.hpp"
#include "state/unknown_account.hpp"
#include "tollvane/ibkr.hpp"
#include "tollvane/log.hpp"
#include "tollvane/state.hpp"
#include "tws/client.hpp"
#include "tws/errors.hpp"

namespace tollvane::ibkr {

std::atomic<int32_t> CLIENT_ID_OFFSET{0};

namespace {

constexpr std::string_view kDefaultGatewayAddress = "127.0.0.1:4002";
constexpr int32_t kDefaultClientId = 2001;

constexpr std::string_view kRejectedHint =
    " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
    "Check that TWS is running and API connections are enabled.";
constexpr std::string_view kNotRunningHint = " \u2014 is TWS/Gateway running and accepting API connections?";
// The gateway holds one API connection per client id: another program, or a live screen
// (`watch`) of this one, has the id that was asked for.
constexpr std::string_view kClientIdInUseHint =
    " \u2014 another program (or a running `tollvane-cli watch`) is connected with this client id: close it, "
    "or set another number as client_id in the [broker] section of the configuration.";

// How the client reports TWS error 326 ("client id already in use") at the start.
constexpr std::string_view kClientIdInUseError = "TWS error 326:";
constexpr int kInUseRetries = 6;
constexpr std::chrono::milliseconds kInUseRetryPause{500};

}  // namespace

std::string_view connect_failure_hint(std::string_view error_text) {
  const auto contains = [&](std::string_view part) {
    return error_text.find(part) != std::string_view::npos;
  };
  if (error_text.starts_with("TWS error 326:")) return kClientIdInUseHint;
  if (contains("fill whole buffer") || contains("connection reset")) return kRejectedHint;
  if (contains("Connection refused") || contains("No connection")) return kNotRunningHint;
  return {};
}

Result<BrokerSession> connect(const Config& config) {
  return connect(config, SnapshotBounds{});
}

int32_t next_client_id(const Config& config) {
  // Wraps around instead of overflowing for a configured id near the top of the range.
  return static_cast<int32_t>(static_cast<uint32_t>(config.broker.client_id.value_or(kDefaultClientId)) +
                              static_cast<uint32_t>(CLIENT_ID_OFFSET.fetch_add(1)));
}

Result<BrokerSession> connect(const Config& config, const SnapshotBounds& bounds) {
  return connect(config, bounds, next_client_id(config), ClientIdInUse::Fail);
}

Result<BrokerSession> connect(const Config& config, const SnapshotBounds& bounds, int32_t client_id,
                              ClientIdInUse in_use) {
  const std::string address = config.broker.gateway_address.value_or(std::string(kDefaultGatewayAddress));
  log::progress("[ibkr] connecting to {} with client_id={}\n", address, client_id);
  auto connected = tws::Client::connect(address, client_id);
  // The gateway frees a client id when it sees its connection close, which may take it a
  // moment after our close: an id still held is asked for again, a bounded number of times.
  for (int retry = 0; !connected && in_use == ClientIdInUse::RetryBriefly && retry < kInUseRetries &&
                      connected.error().message.starts_with(kClientIdInUseError);
       ++retry) {
    std::this_thread::sleep_for(kInUseRetryPause);
    connected = tws::Client::connect(address, client_id);
  }
  if (!connected) {
    const std::string& text = connected.error().message;
    Error failure = connected.error().within(
        fmt::format("Failed to connect to TWS/Gateway at {} (client_id={})", address, client_id));
    failure.message += connect_failure_hint(text);
    return fail(std::move(failure));
  }
  std::shared_ptr<tws::Client> client = std::move(*connected);
  log::progress("[ibkr] connected successfully (server_version={})\n", client->server_version());

  auto managed = client->managed_accounts(bounds.time_limit);
  if (!managed) {
    return fail(managed.error().within("Failed to get managed accounts"));
  }
  if (managed->empty()) return fail(tws::protocol_error("No managed accounts returned by TWS"));

  const std::vector<std::string>& account_ids = *managed;
  std::string chosen = account_ids.front();
  if (const auto& configured = config.account.id) {
    for (const auto& id : account_ids) {
      if (id == *configured) chosen = id;
    }
  }

  std::vector<Account> accounts;
  accounts.reserve(account_ids.size());
  for (const auto& id : account_ids) accounts.push_back(account_from_ibkr(id));
  AppState state;
  state.apply(event::Accounts{std::move(accounts), account_from_ibkr(chosen)});
  warn_about_unknown_account(state, config.account.id);

  // The guard comes before anything about the account is asked for.
  if (!config.account.allow_live && state.current_account && !state.current_account->is_paper()) {
    return fail(Error::live_account_guard(state.current_account->id, state.current_account->paper_money));
  }

  // Each step is bounded: a gateway that goes silent, stops mid-message or never ends a
  // stream fails the connection instead of holding it for ever.
  // A request the closed connection did not take is said here and passed over: the order
  // stream's start below fails with the close.
  auto positions = read_positions(*client, chosen, bounds);
  if (!positions) return fail(std::move(positions.error()));
  if (positions->unasked) log::line("[ibkr] failed to fetch positions: {}\n", positions->unasked->message);
  if (!positions->value.empty()) state.apply(event::Positions{chosen, std::move(positions->value)});
  // The gateway answers with the open orders of every account of the login: the snapshot
  // keeps the chosen account's, the order stream starts from all of them.
  auto open_orders = read_open_order_book(*client, bounds);
  if (!open_orders) return fail(std::move(open_orders.error()));
  if (open_orders->unasked)
    log::line("[ibkr] failed to fetch open orders: {}\n", open_orders->unasked->message);
  if (auto orders = open_orders->value.orders_of(chosen); !orders.empty())
    state.apply(event::Orders{chosen, std::move(orders)});
  auto metrics = read_account_summary(*client, chosen, bounds);
  if (!metrics) return fail(std::move(metrics.error()));
  if (metrics->value) state.apply(event::Metrics{chosen, *metrics->value});

  auto order_updates = client->order_updates();
  if (!order_updates) {
    return fail(order_updates.error().within("Failed to start order update stream"));
  }
  auto pnl_updates = client->pnl(chosen, "");
  if (!pnl_updates) {
    return fail(pnl_updates.error().within("Failed to start P&L stream"));
  }

  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto handle = std::make_shared<IbkrHandle>(shutdown, std::move(client), chosen);
  auto streamer = std::make_unique<IbkrStreamer>(std::move(*order_updates), std::move(*pnl_updates), chosen,
                                                 handle, std::move(shutdown), std::move(open_orders->value));
  return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

std::function<Result<BrokerSession>(const Config&)> reconnecting_connector() {
  auto first_id = std::make_shared<std::optional<int32_t>>();
  return [first_id](const Config& config) {
    if (!*first_id) {
      *first_id = next_client_id(config);
      return connect(config, SnapshotBounds{}, **first_id, ClientIdInUse::Fail);
    }
    return connect(config, SnapshotBounds{}, **first_id, ClientIdInUse::RetryBriefly);
  };
}

}  // namespace tollvane::ibkr
