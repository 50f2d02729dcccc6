#pragma once
// The TWS API client: one TCP connection to TWS or IB Gateway, spoken in the classic text
// protocol (server versions 187..200).
//
// Holders share the client through a shared pointer; when the last holder lets go, the
// socket is shut down, the reader thread ends and every open subscription ends with it.
// All operations may be called from any thread. Requests are paced so that the gateway
// never sees more than 50 messages a second; a request beyond that waits its turn.
// Every failure is a Config error whose text names what failed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tollvane/error.hpp"
#include "tws/contract.hpp"
#include "tws/encode.hpp"
#include "tws/messages.hpp"
#include "tws/order.hpp"
#include "tws/subscription.hpp"

namespace tollvane::tws {

namespace detail {
class Session;
}

struct ClientOptions {
  // Limit for the TCP connection, and again for the handshake and the start of the API
  // (until the gateway has sent the next valid order id).
  std::chrono::milliseconds connect_timeout{10'000};
  // Appended to the version range after a blank (e.g. "+PACEAPI"); none by default.
  std::string connect_options;
  // START_API's optional capabilities; none by default.
  std::string optional_capabilities;
  // At most this many messages in any window of this length. The window is a little
  // longer than the gateway's second so that transit jitter never bunches messages up
  // beyond its limit on its side.
  // 45 rather than the gateway's 50 leaves room for messages that a busy machine or network
  // delivers bunched together: at 50 a loaded machine was seen disconnected for pacing.
  std::size_t max_messages_per_window = 45;
  std::chrono::milliseconds pacing_window{1'100};
};

// A wait as error texts show it: "20 s", or "250 ms" when it is not whole seconds.
std::string describe_limit(std::chrono::milliseconds limit);

class Client {
 public:
  // Connects to "host:port", greets with the version range 187..200, refuses a server
  // version outside it, starts the API with `client_id` and waits for the gateway's
  // next valid order id.
  static Result<std::shared_ptr<Client>> connect(std::string_view address, int32_t client_id,
                                                 const ClientOptions& options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] int server_version() const;
  [[nodiscard]] const std::string& connection_time() const;
  [[nodiscard]] int32_t client_id() const;
  // False once the connection has closed (the gateway hung up or the socket failed).
  [[nodiscard]] bool is_open() const;
  // Closes the connection now, for every holder: the socket is shut down, every open
  // subscription ends and later requests fail. The reader thread is joined when the last
  // holder lets go, as ever.
  void close();

  // Order ids: a counter started from the gateway's NEXT_VALID_ID and raised by every later
  // one; each call hands out the next id (atomically: concurrent callers get distinct ids).
  int32_t next_order_id();
  // REQ_IDS: the gateway's next valid order id (the counter is raised to it as well).
  Result<int32_t> request_ids();

  // REQ_MANAGED_ACCTS: the account ids of the login, in the gateway's order. With a time
  // limit, no answer within it fails ("no reply to the managed accounts request within 20 s").
  Result<std::vector<std::string>> managed_accounts(
      std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

  // REQ_ACCOUNT_SUMMARY: AccountSummary rows, then AccountSummaryEnd, then updates until the
  // subscription is dropped (which sends CANCEL_ACCOUNT_SUMMARY).
  Result<Subscription> account_summary(std::string_view group, std::string_view tags);
  // REQ_POSITIONS: PositionData rows of every account, PositionEnd, then updates until
  // dropped (CANCEL_POSITIONS). One positions subscription at a time: a second call waits
  // until the first is dropped.
  Result<Subscription> positions();
  // REQ_ALL_OPEN_ORDERS: OpenOrder and OrderStatus messages, then OpenOrderEnd. One at a
  // time, like positions.
  Result<Subscription> all_open_orders();
  // REQ_PNL: Pnl updates until dropped (CANCEL_PNL).
  Result<Subscription> pnl(std::string_view account, std::string_view model_code);
  // The order-update stream: every OpenOrder, OrderStatus, ExecutionData (pushed fills),
  // CommissionReport and order ErrorMessage the gateway sends from now on. It never fails
  // on an order's error (those are items); it ends when the connection closes.
  Result<Subscription> order_updates();

  // PLACE_ORDER; does not wait for any answer (the order's messages reach the streams).
  Result<void> place_order(int32_t order_id, const Contract& contract, const Order& order);
  // CANCEL_ORDER: the subscription gets the order's OrderStatus messages and notices (202
  // confirms the cancel); an error about the order (it cannot be cancelled) fails it.
  Result<Subscription> cancel_order(int32_t order_id, const OrderCancel& cancel = {});

  // REQ_GLOBAL_CANCEL; no reply of its own (each order reports its cancellation on the
  // order-update streams).
  Result<void> global_cancel(const OrderCancel& cancel = {});

  // REQ_MATCHING_SYMBOLS: the contract descriptions of the one SYMBOL_SAMPLES answer.
  Result<std::vector<ContractDescription>> matching_symbols(std::string_view pattern);
  // REQ_CONTRACT_DATA: every CONTRACT_DATA up to CONTRACT_DATA_END. "No security
  // definition" (error 200) is a failure with the gateway's text.
  Result<std::vector<ContractDetails>> contract_details(const Contract& contract);

  // REQ_EXECUTIONS: the ExecutionData rows of this request, the CommissionReport of each
  // (and of any other fill reported meanwhile: join them by exec id), then ExecutionDataEnd.
  Result<Subscription> executions(const ExecutionFilter& filter);

  // Market data. One feed per connection carries every message of every market-data
  // request: ticks, MarketDataType, TickReqParams, TickSnapshotEnd and each ErrorMessage
  // with a market-data request id, notices and errors alike (an error ends the stream on
  // the gateway's side, but what it means is the reader's call: a missing live subscription
  // is a reason to ask for delayed data). While no feed is open they are dropped. A second
  // feed fails while one is open.
  Result<Subscription> market_data_feed();
  // A fresh request id, for a caller that must know it before its request goes out.
  int32_t new_request_id();
  // REQ_MKT_DATA with `req_id` (from new_request_id); the replies go to the feed.
  Result<void> request_market_data(int32_t req_id, const Contract& contract,
                                   std::string_view generic_ticks = {}, bool snapshot = false);
  // CANCEL_MKT_DATA; whatever is still in flight for the id is dropped from now on.
  Result<void> cancel_market_data(int32_t req_id);
  // REQ_MARKET_DATA_TYPE (market_data_type::...) for the market-data requests sent after it.
  Result<void> request_market_data_type(int32_t market_data_type);

 private:
  explicit Client(std::shared_ptr<detail::Session> session);
  Result<void> start_api(const ClientOptions& options);
  Result<Subscription> subscribe(const detail::Route& route, const Result<std::string>& request);

  std::shared_ptr<detail::Session> session_;
  std::thread reader_;
};

}  // namespace tollvane::tws
