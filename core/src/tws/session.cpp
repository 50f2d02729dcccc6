/*
 * Routes everything that passes over one gateway connection between the callers and the thread
 * that reads the socket. A caller registers a queue with open, sends its request, reads its
 * replies from the queue and ends with release. Each incoming message enters through dispatch,
 * which picks the queues by request id, order id or message type. The routing tables are shared
 * under routes_mutex_, while writes to the socket are serialised separately under send_mutex_, so
 * a sender waiting for its turn does not hold up routing. Closing ends the registered queues, but
 * their routes stay in the tables until their owners release them.
 */
#include "tws/session.hpp"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "text/peer_text.hpp"
#include "tollvane/log.hpp"
#include "tws/encode.hpp"
#include "tws/errors.hpp"
#include "tws/framing.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws::detail {
namespace {

Error closed_error() {
  return connect_error("the connection to TWS/Gateway is closed");
}

// The gateway's notices about its link to IB's servers.
constexpr int32_t kLinkLost = 1100;
constexpr int32_t kLinkRestoredDataLost = 1101;
constexpr int32_t kLinkRestoredDataKept = 1102;

bool is_link_notice(int32_t code) {
  return code == kLinkLost || code == kLinkRestoredDataLost || code == kLinkRestoredDataKept;
}

// Requests that wait for one answer (or one list) and cannot get it while the gateway has
// no link to IB; streams (order updates, P&L, the market-data feed) outlive the outage.
bool is_one_shot(Route::Kind kind) {
  // This choice must agree with the queues note_link_notice ends: open refuses these kinds during
  // an outage, and that method fails the ones already waiting.
  switch (kind) {
    case Route::Kind::Request:
    case Route::Kind::AccountSummary:
    case Route::Kind::Positions:
    case Route::Kind::OpenOrders:
    case Route::Kind::OrderCancel:
    case Route::Kind::ManagedAccounts:
    case Route::Kind::Executions:
      return true;
    default:
      return false;
  }
}

// Reads a field as a number only if the whole text is one: "12" gives 12, while "", "12a" and
// "2147483648" (one above the int32_t range) give nothing, as does an index past the last field.
std::optional<int32_t> int_field(std::span<const std::string_view> fields, std::size_t index) {
  if (index >= fields.size()) return std::nullopt;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(fields[index].data(), fields[index].data() + fields[index].size(), value);
  if (ec != std::errc() || end != fields[index].data() + fields[index].size()) return std::nullopt;
  return value;
}

}  // namespace

Session::Session(Socket socket, int server_version, std::string connection_time, int32_t client_id,
                 Pacer pacer)
    : socket_(std::move(socket)),
      server_version_(server_version),
      connection_time_(std::move(connection_time)),
      client_id_(client_id),
      pacer_(std::move(pacer)) {}

// Raises the counter but never lowers it, so ids already handed out by take_order_id are not
// repeated. With the counter at 12, a next_valid of 10 changes nothing and 15 makes 15 the next id
// taken. When another thread moves the counter in between, compare_exchange_weak reloads current
// and the loop compares again.
void Session::raise_order_id(int32_t next_valid) {
  int32_t current = next_order_id_.load();
  while (current < next_valid && !next_order_id_.compare_exchange_weak(current, next_valid)) {
  }
}

Result<void> Session::send(const Result<std::string>& payload) {
  // A failed encoding returns before the pacer is asked, so it uses up none of the message
  // allowance.
  if (!payload) return fail(payload.error());
  if (closed()) return fail(closed_error());
  std::lock_guard lock(send_mutex_);
  // The sleep happens with send_mutex_ held, so messages leave in the order in which their times
  // were reserved. Other senders queue on the mutex meanwhile, which is why send must not be
  // called with routes_mutex_ held: dispatch would stall for the whole wait.
  std::this_thread::sleep_until(pacer_.reserve(Pacer::Clock::now()));
  // The connection may have closed during the wait for the mutex or the pacer, so the first check
  // is no longer enough.
  if (closed()) return fail(closed_error());
  return socket_.send_all(frame(*payload));
}

Result<std::shared_ptr<ItemQueue>> Session::open(const Route& route) {
  auto queue = std::make_shared<ItemQueue>();
  std::unique_lock lock(routes_mutex_);
  if (route.kind == Route::Kind::Positions || route.kind == Route::Kind::OpenOrders) {
    // These replies carry no id, so only one such request can be running at a time.
    QueuePtr& slot = route.kind == Route::Kind::Positions ? positions_ : open_orders_;
    // The wait also ends on closed(), since the holder may not have released its route by then.
    // Waiting gives up routes_mutex_, so dispatch and release can go on.
    lease_released_.wait(lock, [&] { return !slot || closed(); });
  }
  if (closed()) return fail(closed_error());
  // Checked after the wait, so a request that got its slot during an outage fails here instead of
  // waiting for an answer.
  if (link_lost_ && is_one_shot(route.kind)) return fail(*link_lost_);
  if (route.kind == Route::Kind::MarketDataFeed && market_data_feed_) {
    return fail(Error::config("a market-data feed is already open on this connection"));
  }
  switch (route.kind) {
    case Route::Kind::Request:
    case Route::Kind::AccountSummary:
    case Route::Kind::Pnl:
      by_request_[route.id] = queue;
      // Marks the entry as a stream, so that the loss of the link does not end it along with the
      // other entries of by_request_.
      if (route.kind == Route::Kind::Pnl) pnl_ids_.insert(route.id);
      break;
    case Route::Kind::Positions:
      positions_ = queue;
      break;
    case Route::Kind::OpenOrders:
      open_orders_ = queue;
      break;
    case Route::Kind::OrderUpdates:
      order_updates_.push_back(queue);
      break;
    case Route::Kind::OrderCancel:
      // A multimap entry, because several cancellations of the same order may be waiting at once
      // and each needs the replies.
      by_order_.emplace(route.id, queue);
      break;
    case Route::Kind::ManagedAccounts:
      managed_accounts_waiters_.push_back(queue);
      break;
    case Route::Kind::NextValidId:
      next_valid_id_waiters_.push_back(queue);
      break;
    case Route::Kind::Startup:
      startup_ = queue;
      break;
    case Route::Kind::Executions:
      // Registered twice: by request id for the executions and their end, and in executions_ for
      // commission reports, which have no request id to look up.
      by_request_[route.id] = queue;
      executions_.push_back(queue);
      break;
    case Route::Kind::MarketDataFeed:
      market_data_feed_ = queue;
      break;
  }
  return queue;
}

// The outer optional says whether the route has anything to cancel, the inner Result whether the
// encoding succeeded. A failed encoding passes through send and ends up in the debug log of
// release.
std::optional<Result<std::string>> Session::cancel_message(const Route& route) const {
  switch (route.kind) {
    case Route::Kind::AccountSummary:
      return encode_cancel_account_summary(route.id);
    case Route::Kind::Pnl:
      return encode_cancel_pnl(route.id);
    case Route::Kind::Positions:
      return encode_cancel_positions();
    default:
      return std::nullopt;  // nothing to stop on the gateway's side
  }
}

void Session::release(const Route& route, const std::shared_ptr<ItemQueue>& queue, bool send_cancel) {
  // The cancellation goes out while the route is still held, so that a positions request
  // waiting for this one can only follow it, never overtake it.
  if (send_cancel && !closed()) {
    if (auto message = cancel_message(route)) {
      if (auto sent = send(*message); !sent) {
        log::debug("[tws] could not send a cancellation: {}\n", sent.error().message);
      }
    }
  }
  {
    // Taken only after the cancellation has been sent, because send may sleep on the pacer and
    // dispatch needs this mutex.
    std::lock_guard lock(routes_mutex_);
    auto remove_from = [&](std::deque<QueuePtr>& waiters) { std::erase(waiters, queue); };
    switch (route.kind) {
      case Route::Kind::Request:
      case Route::Kind::AccountSummary:
      case Route::Kind::Pnl:
        // Comparing the queue as well as the id ensures that a release removes only its own
        // registration, and that releasing a route already gone does nothing.
        if (auto it = by_request_.find(route.id); it != by_request_.end() && it->second == queue) {
          by_request_.erase(it);
          pnl_ids_.erase(route.id);
        }
        break;
      case Route::Kind::Positions:
        if (positions_ == queue) positions_.reset();
        break;
      case Route::Kind::OpenOrders:
        if (open_orders_ == queue) open_orders_.reset();
        break;
      case Route::Kind::OrderUpdates:
        std::erase(order_updates_, queue);
        break;
      case Route::Kind::OrderCancel:
        for (auto [it, end] = by_order_.equal_range(route.id); it != end; ++it) {
          if (it->second == queue) {
            by_order_.erase(it);
            break;
          }
        }
        break;
      case Route::Kind::ManagedAccounts:
        remove_from(managed_accounts_waiters_);
        break;
      case Route::Kind::NextValidId:
        remove_from(next_valid_id_waiters_);
        break;
      case Route::Kind::Startup:
        if (startup_ == queue) startup_.reset();
        break;
      case Route::Kind::Executions:
        if (auto it = by_request_.find(route.id); it != by_request_.end() && it->second == queue)
          by_request_.erase(it);
        std::erase(executions_, queue);
        break;
      case Route::Kind::MarketDataFeed:
        if (market_data_feed_ == queue) market_data_feed_.reset();
        break;
    }
  }
  // Positions and open-orders requests wait on the same condition variable, so waking just one
  // thread could pick one whose slot is still taken and leave the right one asleep.
  lease_released_.notify_all();
  queue->finish();
}

// Ticks are matched against this set, so the id has to be in it before the first reply arrives;
// dispatch drops a tick whose id is not registered.
void Session::add_market_data_id(int32_t req_id) {
  std::lock_guard lock(routes_mutex_);
  market_data_ids_.insert(req_id);
}

void Session::remove_market_data_id(int32_t req_id) {
  std::lock_guard lock(routes_mutex_);
  market_data_ids_.erase(req_id);
}

// The caller must hold routes_mutex_. A null result means the request has been released or never
// existed, which is normal for late replies.
Session::QueuePtr Session::find_request(int32_t id) const {
  auto it = by_request_.find(id);
  return it == by_request_.end() ? nullptr : it->second;
}

void Session::to_order_updates(const Incoming& message) {
  for (const auto& queue : order_updates_) queue->push(message);
}

void Session::route_order_message(int32_t order_id, const Incoming& message) {
  for (auto [it, end] = by_order_.equal_range(order_id); it != end; ++it) it->second->push(message);
  if (open_orders_) open_orders_->push(message);
  to_order_updates(message);
}

// An error ends the queue but leaves the route in its table; the owner still has to call release.
void Session::deliver_error(const QueuePtr& queue, const ErrorMessage& message) {
  if (message.is_notice()) {
    queue->push(message);
  } else {
    queue->finish_with_error(
        refused_error(fmt::format("TWS error {}: {}", message.code, text::peer_excerpt(message.text))));
  }
}

void Session::note_link_notice(const ErrorMessage& message) {
  // The feed gets all three notices, before the outage state changes, and is not ended by any of
  // them.
  if (market_data_feed_) market_data_feed_->push(message);
  if (message.code != kLinkLost) {
    link_lost_.reset();
    return;
  }
  // Kept as well as delivered: open returns this same error to one-shot requests until a restoring
  // notice clears it.
  link_lost_ =
      connect_error(fmt::format("TWS error {}: {} (the gateway has lost its connection to IB's servers)",
                                message.code, text::peer_excerpt(message.text)));
  std::vector<QueuePtr> waiting;
  for (const auto& [id, queue] : by_request_) {
    if (!pnl_ids_.contains(id)) waiting.push_back(queue);  // replies, summaries, executions
  }
  for (const auto& [id, queue] : by_order_) waiting.push_back(queue);
  waiting.insert(waiting.end(), managed_accounts_waiters_.begin(), managed_accounts_waiters_.end());
  for (const auto& queue : {positions_, open_orders_}) {
    if (queue) waiting.push_back(queue);
  }
  for (const auto& queue : waiting) queue->finish_with_error(*link_lost_);
}

// Tries the owners of an id in a fixed order: market data, then requests, then orders. Runs under
// the routes_mutex_ taken by dispatch.
void Session::route_error(const ErrorMessage& message) {
  if (message.id < 0) {
    if (startup_) startup_->push(message);
    if (is_link_notice(message.code)) note_link_notice(message);
    log::debug("[tws] {} {}: {}\n", message.is_notice() ? "notice" : "gateway error", message.code,
               text::peer_excerpt(message.text));
    return;
  }
  if (market_data_ids_.contains(message.id)) {
    if (market_data_feed_) market_data_feed_->push(message);
    return;
  }
  if (auto queue = find_request(message.id)) {
    deliver_error(queue, message);
    return;
  }
  auto [first, last] = by_order_.equal_range(message.id);
  for (auto it = first; it != last; ++it) deliver_error(it->second, message);
  // An id such as 42 lies below FIRST_REQUEST_ID and so names an order, even with no cancellation
  // waiting on it. An id such as 10000005 that matched nothing belongs to a request already
  // released, and is only logged.
  if (first != last || message.id < FIRST_REQUEST_ID) {
    to_order_updates(message);  // an order's notice
  } else {
    log::debug("[tws] error {} for finished request {}: {}\n", message.code, message.id,
               text::peer_excerpt(message.text));
  }
}

void Session::dispatch(Incoming message) {
  // Held for the whole call. The routing helpers called from here rely on it and must not lock it
  // again, as std::mutex is not recursive.
  std::lock_guard lock(routes_mutex_);
  if (const auto* m = std::get_if<OpenOrder>(&message)) {
    route_order_message(m->order.order_id, message);
  } else if (const auto* m = std::get_if<OrderStatus>(&message)) {
    route_order_message(m->order_id, message);
  } else if (std::holds_alternative<OpenOrderEnd>(message)) {
    if (open_orders_) open_orders_->push(message);
  } else if (const auto* m = std::get_if<ExecutionData>(&message)) {
    // Executions with id -1 answer no request, so they go to the order-update streams.
    if (m->req_id == -1) {
      to_order_updates(message);
    } else if (auto queue = find_request(m->req_id)) {
      queue->push(message);
    }
  } else if (const auto* m = std::get_if<ExecutionDataEnd>(&message)) {
    if (auto queue = find_request(m->req_id)) queue->push(message);
  } else if (std::holds_alternative<CommissionReport>(message)) {
    for (const auto& queue : executions_) queue->push(message);
    to_order_updates(message);
  } else if (const auto* m = std::get_if<MarketDataMessage>(&message)) {
    if (market_data_feed_ && market_data_ids_.contains(m->req_id))
      market_data_feed_->push(std::move(message));
  } else if (const auto* m = std::get_if<ErrorMessage>(&message)) {
    route_error(*m);
  } else if (const auto* m = std::get_if<NextValidId>(&message)) {
    // The counter is raised before any waiter is told, so a caller woken by this message already
    // takes ids from the new value.
    raise_order_id(m->order_id);
    if (startup_) startup_->push(message);
    if (!next_valid_id_waiters_.empty()) {
      // Each message answers only the longest waiting call. With two calls waiting, the second
      // stays queued for the next NEXT_VALID_ID. Removing the waiter here leaves its later release
      // nothing to erase.
      next_valid_id_waiters_.front()->push(message);
      next_valid_id_waiters_.pop_front();
    }
  } else if (std::holds_alternative<ManagedAccounts>(message)) {
    if (!managed_accounts_waiters_.empty()) {
      managed_accounts_waiters_.front()->push(message);
      managed_accounts_waiters_.pop_front();
    }
  } else if (std::holds_alternative<PositionData>(message) || std::holds_alternative<PositionEnd>(message)) {
    if (positions_) positions_->push(message);
  } else {
    // The rest carry their request id.
    std::optional<int32_t> req_id;
    // The variant holds one alternative, so at most one of these tests sets req_id. The id is
    // copied out before the message is moved into the queue.
    if (const auto* m = std::get_if<AccountSummary>(&message)) req_id = m->req_id;
    if (const auto* m = std::get_if<AccountSummaryEnd>(&message)) req_id = m->req_id;
    if (const auto* m = std::get_if<Pnl>(&message)) req_id = m->req_id;
    if (const auto* m = std::get_if<SymbolSamples>(&message)) req_id = m->req_id;
    if (const auto* m = std::get_if<ContractData>(&message)) req_id = m->req_id;
    if (const auto* m = std::get_if<ContractDataEnd>(&message)) req_id = m->req_id;
    if (req_id) {
      if (auto queue = find_request(*req_id)) queue->push(std::move(message));
    }
  }
}

void Session::report_malformed(std::span<const std::string_view> fields, const Error& error) {
  log::line("[tws] skipped a message from the gateway: {}\n", error.message);
  // A one-shot request whose only answer is unreadable would wait for ever: fail it. A
  // stream just goes on without the message.
  const auto message_id = int_field(fields, 0);
  std::optional<int32_t> req_id;
  if (message_id == in::SYMBOL_SAMPLES || message_id == in::CONTRACT_DATA) req_id = int_field(fields, 1);
  // The request id is the third field here but the second in the two messages above: fields 52, 1,
  // 10000003 give 10000003.
  if (message_id == in::CONTRACT_DATA_END) req_id = int_field(fields, 2);
  if (!req_id) return;
  std::lock_guard lock(routes_mutex_);
  if (auto queue = find_request(*req_id)) queue->finish_with_error(error);
}

void Session::close(std::optional<Error> why) {
  // The exchange lets exactly one caller through, so the first reason given is the one the queues
  // receive. It also comes before the tables are read: open checks closed() under routes_mutex_,
  // so a new queue is either registered in time to be collected below or refused.
  if (closed_.exchange(true)) return;
  socket_.shutdown();
  std::vector<QueuePtr> queues;
  {
    std::lock_guard lock(routes_mutex_);
    // This also covers running executions requests, which have an entry here besides the one in
    // executions_.
    for (auto& [id, queue] : by_request_) queues.push_back(queue);
    for (auto& [id, queue] : by_order_) queues.push_back(queue);
    queues.insert(queues.end(), order_updates_.begin(), order_updates_.end());
    queues.insert(queues.end(), managed_accounts_waiters_.begin(), managed_accounts_waiters_.end());
    queues.insert(queues.end(), next_valid_id_waiters_.begin(), next_valid_id_waiters_.end());
    for (const auto& queue : {positions_, open_orders_, startup_, market_data_feed_}) {
      if (queue) queues.push_back(queue);
    }
    // The routes stay registered (their owners release them); closed() keeps new ones out.
  }
  // Comes after routes_mutex_ was taken and freed, so a thread in open has either seen closed()
  // already or is asleep and gets this wake-up.
  lease_released_.notify_all();
  for (const auto& queue : queues) {
    if (why) {
      queue->finish_with_error(*why);
    } else {
      queue->finish();
    }
  }
}

}  // namespace tollvane::tws::detail
