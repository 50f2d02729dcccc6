#pragma once
// The shared state of one gateway connection: the socket and its paced sender, the id
// counters, and the routing table that carries each incoming message to the
// subscriptions waiting for it. The client owns it; the reader thread and the
// subscriptions reach it too (subscriptions only weakly, so they never keep the
// connection open).
//
// Routing rules:
// - replies with a request id go to that request's subscription;
// - POSITION_DATA/POSITION_END and OPEN_ORDER_END carry no id: one positions and one
//   open-orders subscription at a time holds them (a second one waits for the first);
// - OPEN_ORDER and ORDER_STATUS go to the open-orders subscription, to a cancellation
//   waiting on that order id, and always also to every order-update stream, so that no
//   change of an order is lost to the streams while a request is running; executions
//   pushed for this client's fills, commission reports and ERR_MSG about an order id
//   that no request owns go to the order-update streams;
// - NEXT_VALID_ID raises the order-id counter and answers waiting REQ_IDS calls in order;
//   MANAGED_ACCTS answers waiting REQ_MANAGED_ACCTS calls in order;
// - ERR_MSG with a request's id: a notice (see ErrorMessage::is_notice) is an item of that
//   subscription, anything else ends it with the error;
// - market-data requests register their ids; their ticks and every ERR_MSG with such an id
//   (errors too: what they mean for a stream is the reader's call) go to the one
//   market-data feed, or nowhere while none is open;
// - COMMISSION_REPORT carries no request id: it goes to the order-update streams and to
//   every running executions request, which join it to their executions by exec id.
// - the gateway's notices about its own link to IB (ERR_MSG 1100, 1101, 1102 with id -1) go
//   to the market-data feed, whose reader must request its streams again after 1101. 1100
//   also ends every one-shot request waiting for an answer (replies, lists, snapshots, a
//   cancellation) with an error naming the code, and until 1101 or 1102 such requests fail
//   at once: the gateway cannot answer them without IB's servers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tollvane/error.hpp"
#include "tws/item_queue.hpp"
#include "tws/messages.hpp"
#include "tws/pacer.hpp"
#include "tws/route.hpp"
#include "tws/socket.hpp"

namespace tollvane::tws::detail {

class Session {
 public:
  Session(Socket socket, int server_version, std::string connection_time, int32_t client_id, Pacer pacer);

  [[nodiscard]] int server_version() const { return server_version_; }
  [[nodiscard]] const std::string& connection_time() const { return connection_time_; }
  [[nodiscard]] int32_t client_id() const { return client_id_; }
  [[nodiscard]] const Socket& socket() const { return socket_; }

  int32_t allocate_request_id() { return next_request_id_.fetch_add(1); }
  int32_t take_order_id() { return next_order_id_.fetch_add(1); }
  void raise_order_id(int32_t next_valid);

  // Sends one payload (a failed encoding is passed through), waiting for the pacer.
  Result<void> send(const Result<std::string>& payload);

  // Registers a queue for the route. A positions or open-orders route waits while another
  // one is held. Fails once the connection is closed.
  Result<std::shared_ptr<ItemQueue>> open(const Route& route);
  // Unregisters the queue; with `send_cancel` also tells the gateway to stop the stream.
  void release(const Route& route, const std::shared_ptr<ItemQueue>& queue, bool send_cancel);
  // Whether messages with this request id belong to the market-data feed.
  void add_market_data_id(int32_t req_id);
  void remove_market_data_id(int32_t req_id);

  // The reader thread's entry points.
  void dispatch(Incoming message);
  void report_malformed(std::span<const std::string_view> fields, const Error& error);

  // Ends the connection: shuts the socket down and ends every queue, with `why` as their
  // error (nothing when the client closes it itself). Only the first call counts.
  void close(std::optional<Error> why);
  [[nodiscard]] bool closed() const { return closed_.load(); }

 private:
  using QueuePtr = std::shared_ptr<ItemQueue>;

  void deliver_error(const QueuePtr& queue, const ErrorMessage& message);
  void to_order_updates(const Incoming& message);
  void route_order_message(int32_t order_id, const Incoming& message);
  void route_error(const ErrorMessage& message);
  void note_link_notice(const ErrorMessage& message);
  QueuePtr find_request(int32_t id) const;
  std::optional<Result<std::string>> cancel_message(const Route& route) const;

  Socket socket_;
  const int server_version_;
  const std::string connection_time_;
  const int32_t client_id_;
  std::atomic<int32_t> next_request_id_{FIRST_REQUEST_ID};
  std::atomic<int32_t> next_order_id_{0};
  std::atomic<bool> closed_{false};

  std::mutex send_mutex_;  // one writer at a time, in pacer order
  Pacer pacer_;

  mutable std::mutex routes_mutex_;
  std::condition_variable lease_released_;
  std::map<int32_t, QueuePtr> by_request_;
  std::multimap<int32_t, QueuePtr> by_order_;
  std::vector<QueuePtr> order_updates_;
  QueuePtr positions_;
  QueuePtr open_orders_;
  QueuePtr startup_;
  std::deque<QueuePtr> managed_accounts_waiters_;
  std::deque<QueuePtr> next_valid_id_waiters_;
  std::vector<QueuePtr> executions_;
  QueuePtr market_data_feed_;
  std::set<int32_t> market_data_ids_;
  // Set by notice 1100 (the gateway lost its link to IB), cleared by 1101 or 1102: the
  // failure of every one-shot request meanwhile.
  std::optional<Error> link_lost_;
  std::set<int32_t> pnl_ids_;  // the entries of by_request_ that are P&L streams
};

}  // namespace tollvane::tws::detail
