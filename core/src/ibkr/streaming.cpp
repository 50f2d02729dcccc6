#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ibkr/convert.hpp"
#include "ibkr/fetch.hpp"
#include "ibkr/order_book.hpp"
#include "ibkr/streaming.hpp"
#include "text/peer_text.hpp"
#include "tollvane/log.hpp"

namespace tollvane::ibkr {
namespace {

constexpr int kPollSleeps = 10;  // ten 1 s sleeps between two position polls
constexpr auto kPollSleep = std::chrono::seconds(1);
constexpr auto kOrderStreamIdleSleep = std::chrono::milliseconds(100);

// A thread the process cannot do without: failing to start it ends the process.
template <typename Body>
std::thread start_thread(Body body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    log::line("[ibkr] cannot start a thread: {}\n", error.what());
    std::abort();
  }
}

// The P&L subscription and the account it was opened for (the one chosen at connect time).
// The thread reports for that account for its whole life, also after an account switch,
// so the P&L figures and the summary always belong to the same account.
struct PnlStream {
  tws::Subscription updates;
  std::string account_id;
};

// Marks the end of a stream thread: it lets go of its sending end as its very last step,
// after everything else it held, so that a consumer that finds the channel without senders
// knows each thread is done with the handle, the connection and the process's logging.
void let_go(Sender<BrokerEvent>& events) {
  Sender<BrokerEvent> gone = std::move(events);
}

// Cuts the polling thread's one-second sleeps short when the consumer stops the stream.
struct PollWake {
  std::mutex mutex;
  std::condition_variable signal;
  bool stopped = false;

  // Sleeps `period`; true, at once, when the stream is stopped.
  bool sleep(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex);
    return signal.wait_for(lock, period, [this] { return stopped; });
  }
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    signal.notify_all();
  }
};

void run_pnl_stream(PnlStream stream, std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> events) {
  tws::Subscription& pnl_updates = stream.updates;
  const std::string& account_id = stream.account_id;
  while (true) {
    auto item = pnl_updates.next();
    if (!item) break;  // the stream ended (the connection closed) or failed
    const auto* pnl = std::get_if<tws::Pnl>(&*item);
    if (pnl == nullptr) continue;  // a notice
    auto client = handle->client();
    if (!client) break;

    // Every update brings a whole account summary with it.
    const Result<std::optional<AccountMetrics>> read = fetch_account_summary(**client, account_id);
    // A connection that closed meanwhile is said by the end of this stream.
    if (!read && (*client)->is_open())
      log::line("[ibkr] failed to fetch the account summary: {}\n", read.error().message);
    client->reset();
    const std::optional<AccountMetrics> summary = read ? *read : std::nullopt;
    AccountMetrics metrics;
    if (summary) {
      metrics.availableFunds = summary->availableFunds;
      metrics.equity = summary->equity;
      metrics.initialMargin = summary->initialMargin;
      metrics.maintenanceMargin = summary->maintenanceMargin;
      metrics.netLiquidation = summary->netLiquidation;
      metrics.cashWithoutLoan = summary->cashWithoutLoan;
      metrics.stockBuyingPower = summary->stockBuyingPower;
    }
    // The gateway marks a value it does not have with its "unset" number.
    if (pnl->unrealized_pnl && !tws::is_unset(*pnl->unrealized_pnl)) metrics.openPl = *pnl->unrealized_pnl;
    metrics.dayClosedPl = pnl->realized_pnl && !tws::is_unset(*pnl->realized_pnl) ? *pnl->realized_pnl : 0.0;
    metrics.dayNetPl = pnl->daily_pnl;
    if (!events.send(event::Metrics{account_id, metrics})) break;
  }
  { tws::Subscription ended = std::move(pnl_updates); }
  log::progress("[ibkr] P&L stream thread exited\n");
  handle.reset();
  let_go(events);
}

void run_position_polling(Sender<BrokerEvent> events, tws::Subscription order_updates, OrderBook open_orders,
                          PnlStream pnl_stream, std::shared_ptr<IbkrHandle> handle, ShutdownFlag shutdown,
                          std::shared_ptr<PollWake> wake) {
  // The order stream and P&L threads run detached: nobody joins them. Each ends on its
  // own (the shutdown flag, the end of its subscription, or a failed send), and the
  // consumer learns that both are done when the channel has lost every sender.
  start_thread([order_updates = std::move(order_updates), open_orders = std::move(open_orders), handle,
                events, shutdown]() mutable {
    stream_order_updates(std::move(order_updates), handle, events, shutdown, std::move(open_orders));
    log::progress("[ibkr] order stream thread exited\n");
    handle.reset();
    shutdown.reset();
    let_go(events);
  }).detach();
  start_thread([pnl_stream = std::move(pnl_stream), handle, events]() mutable {
    run_pnl_stream(std::move(pnl_stream), std::move(handle), std::move(events));
  }).detach();

  while (true) {
    bool stop = false;
    for (int i = 0; i < kPollSleeps && !stop; ++i) {
      stop = shutdown->load() || wake->sleep(kPollSleep);
    }
    if (stop) break;
    auto client = handle->client();
    if (!client) break;
    const std::string account_id = handle->account_id();
    auto positions = fetch_positions(**client, account_id);
    const bool open = (*client)->is_open();
    client->reset();
    if (!positions) {
      log::line("[ibkr] failed to fetch positions: {}\n", positions.error().message);
      // On a closed connection the empty list still goes out: the consumer learns the link's
      // positions are gone. Otherwise a failed read is no news about the positions.
      if (open) continue;
      positions = std::vector<Position>{};
    }
    if (!events.send(event::Positions{account_id, std::move(*positions)})) break;
  }
  log::progress("[ibkr] position polling thread exited\n");
  handle.reset();
  shutdown.reset();
  wake.reset();
  let_go(events);
}

// ERR_MSG 202 confirms a cancel; the order's status says the same.
constexpr int32_t kCancelConfirmation = 202;

void show_order_warning(const tws::ErrorMessage& warning) {
  std::string text = text::peer_excerpt(warning.text);
  std::replace(text.begin(), text.end(), '\n', ' ');  // the gateway's warnings come in several lines
  log::line("[ibkr] order {}: {} (warning {})\n", warning.id, text, warning.code);
}

}  // namespace

IbkrStreamer::IbkrStreamer(tws::Subscription order_updates, tws::Subscription pnl_updates,
                           std::string pnl_account, std::shared_ptr<IbkrHandle> handle, ShutdownFlag shutdown,
                           OrderBook open_orders)
    : order_updates_(std::move(order_updates)),
      pnl_updates_(std::move(pnl_updates)),
      pnl_account_(std::move(pnl_account)),
      handle_(std::move(handle)),
      shutdown_(std::move(shutdown)),
      open_orders_(std::move(open_orders)) {}

Result<StreamStart> IbkrStreamer::start() {
  if (!order_updates_ || !pnl_updates_) return fail(Error::config("the IBKR streamer was already started"));
  auto [sender, receiver] = make_channel<BrokerEvent>();
  handle_->quotes().attach(sender);  // quotes subscribed before or after this go to the channel
  auto wake = std::make_shared<PollWake>();
  // Stopping the stream raises the shutdown flag, wakes the polling thread and closes the
  // TWS connection, which ends the P&L subscription and the quote feed: every producer ends
  // within moments, without waiting for a send to fail.
  ReaderThread::Stop stop = [wake, shutdown = shutdown_, weak_handle = std::weak_ptr<IbkrHandle>(handle_)] {
    shutdown->store(true);
    wake->stop();
    if (auto handle = weak_handle.lock()) {
      if (auto client = handle->client()) (*client)->close();
    }
  };
  std::thread polling = start_thread([sender = std::move(sender), order_updates = std::move(*order_updates_),
                                      open_orders = std::move(open_orders_),
                                      pnl_stream = PnlStream{std::move(*pnl_updates_), pnl_account_},
                                      handle = std::move(handle_), shutdown = shutdown_, wake]() mutable {
    run_position_polling(std::move(sender), std::move(order_updates), std::move(open_orders),
                         std::move(pnl_stream), std::move(handle), std::move(shutdown), std::move(wake));
  });
  order_updates_.reset();
  pnl_updates_.reset();
  return StreamStart{std::move(receiver), ReaderThread(std::move(polling), std::move(stop))};
}

void stream_order_updates(tws::Subscription order_updates, std::shared_ptr<IbkrHandle> handle,
                          Sender<BrokerEvent> events, ShutdownFlag shutdown, OrderBook book) {
  // The open orders known at the start and every order seen since, each with its newest
  // status. An Orders event stands for the account's complete order list (it replaces the
  // list the consumer holds), so each one carries all of the current account's orders: one
  // order's report never stands for the whole list.
  const std::map<int32_t, tws::OpenOrder>& open_orders = book.api_orders();  // what an error names
  while (!shutdown->load()) {
    auto item = order_updates.try_next();
    if (!item) {
      // Nothing waiting, or the stream is over (its error is of no further use here).
      std::this_thread::sleep_for(kOrderStreamIdleSleep);
      continue;
    }
    const std::string account_id = handle->account_id();
    if (auto* status = std::get_if<tws::OrderStatus>(&*item)) {
      if (!book.add(std::move(*status))) continue;  // converted once its open order arrives
    } else if (auto* open_order = std::get_if<tws::OpenOrder>(&*item)) {
      if (open_order->order.what_if) continue;  // a preview's answer: no order exists
      book.add(std::move(*open_order));
    } else if (auto* error = std::get_if<tws::ErrorMessage>(&*item); error != nullptr) {
      if (!error->refuses_order()) {
        // A warning leaves the order live (a short sale held for a locate, an order that
        // waits for the open): shown, and the order's status says what became of it.
        if (error->id >= 0 && error->code != kCancelConfirmation) show_order_warning(*error);
        continue;
      }
      // The gateway refused an order (or a change of one): its code is the order id.
      const std::string symbol =
          open_orders.contains(error->id) ? open_orders.at(error->id).contract.symbol : "";
      if (!events.send(event::OrderRejection{std::to_string(error->id), symbol,
                                             fmt::format("{} (error {})", error->text, error->code)}))
        break;
      continue;
    } else {
      continue;  // executions, commission reports and notices
    }
    if (!events.send(event::Orders{account_id, book.orders_of(account_id)})) break;
  }
}

}  // namespace tollvane::ibkr
