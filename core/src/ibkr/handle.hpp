#pragma once
// IbkrHandle: the command interface of an Interactive Brokers connection, shared by the
// front end and the streaming threads.
//
// It keeps the TWS client in a slot that `disconnect` empties, and the current account id.
// Each lock is held only to copy or swap its value, never across a TWS request, and never
// two at once: every operation takes its own reference to the client through client(), so
// the connection closes when the slot is empty and the last running operation lets go.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ibkr/quote_streams.hpp"
#include "tollvane/broker.hpp"
#include "tws/client.hpp"

namespace tollvane::ibkr {

// Set once by disconnect; the streaming threads look at it.
using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

class IbkrHandle final : public BrokerHandle {
 public:
  // A null client leaves the slot empty, as after disconnect.
  IbkrHandle(ShutdownFlag shutdown, std::shared_ptr<tws::Client> client, std::string account_id);
  ~IbkrHandle() override;  // cancels the quote streams

  // A reference to the connected client; "IBKR client disconnected" once the slot is empty.
  Result<std::shared_ptr<tws::Client>> client() const;
  // A copy of the current account id.
  [[nodiscard]] std::string account_id() const;
  [[nodiscard]] const ShutdownFlag& shutdown_flag() const { return shutdown_; }

  Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override;
  Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
  // A what-if order (nothing is placed), the order itself (key: its order id), and the
  // global cancel.
  OrderCheck check_order(const OrderTicket& ticket) override;
  Result<SubmittedOrder> submit_order(const OrderTicket& ticket, Precheck precheck) override;
  Result<void> cancel_all_orders() override;
  [[nodiscard]] std::optional<std::string> cannot_cancel(const Order& order) const override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
  Result<Instrument> get_instrument_info(const std::string& symbol) override;
  Result<void> switch_account(const std::string& account_id) override;
  Result<std::vector<Position>> get_positions() override;
  Result<std::vector<Order>> get_orders() override;
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;  // quote_streams.hpp
  Result<void> unsubscribe_quotes(const std::vector<std::string>& symbols) override;
  Result<std::vector<Fill>> get_fills(std::int64_t from_ms, std::int64_t to_ms) override;  // executions.hpp
  [[nodiscard]] QuoteStreams& quotes() { return *quotes_; }
  [[nodiscard]] std::string broker_name() const override { return "ibkr"; }
  void disconnect() override;
  [[nodiscard]] bool is_connected() const override;

 private:
  ShutdownFlag shutdown_;
  mutable std::mutex client_mutex_;
  std::optional<std::shared_ptr<tws::Client>> client_slot_;
  mutable std::shared_mutex account_mutex_;
  std::string account_id_;
  std::unique_ptr<QuoteStreams> quotes_;
};

}  // namespace tollvane::ibkr
