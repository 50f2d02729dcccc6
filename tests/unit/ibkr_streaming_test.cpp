// The streaming threads of the Interactive Brokers back end.
//
// The order stream's rules are checked against a hand-fed order-update queue; the thread
// lifecycle (start, disconnect, a consumer that goes away, an account switch) runs against
// the IB gateway simulator. Nothing here measures time: every wait has a generous bound
// and only guards against a hang. Built for ThreadSanitizer with -DTOLLVANE_TSAN=ON.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ib_sim.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/streaming.hpp"
#include "log_capture.hpp"
#include "shared_simulator_suite.hpp"
#include "tollvane/ibkr.hpp"
#include "tws/item_queue.hpp"
#include "tws/subscription.hpp"

namespace tollvane::ibkr {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 30s;  // a bound against hangs, never a measure of speed

// ---------------------------------------------------------------------------------------
// The order stream against a queue the test fills itself.

tws::OpenOrder open_order(int32_t id, std::string symbol, std::string account, std::string state) {
  tws::OpenOrder o;
  o.contract.symbol = std::move(symbol);
  o.order.order_id = id;
  o.order.account = std::move(account);
  o.order.action = "BUY";
  o.order.order_type = "LMT";
  o.order.total_quantity = tws::Decimal("10");
  o.order.lmt_price = 1.0;
  o.order_state.status = std::move(state);
  return o;
}

tws::OrderStatus order_status(int32_t id, std::string status, std::string filled, std::string remaining) {
  tws::OrderStatus s;
  s.order_id = id;
  s.status = std::move(status);
  s.filled = tws::Decimal(std::move(filled));
  s.remaining = tws::Decimal(std::move(remaining));
  return s;
}

class OrderStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_shared<tws::detail::ItemQueue>();
    handle_ = std::make_shared<IbkrHandle>(shutdown_, nullptr, "DU1");
    auto [sender, receiver] = make_channel<BrokerEvent>();
    receiver_.emplace(std::move(receiver));
    tws::Subscription subscription({}, tws::detail::Route{tws::detail::Route::Kind::OrderUpdates, -1},
                                   queue_);
    thread_ =
        std::thread([subscription = std::move(subscription), handle = handle_, sender = std::move(sender),
                     shutdown = shutdown_, book = open_orders_at_start()]() mutable {
          stream_order_updates(std::move(subscription), std::move(handle), std::move(sender),
                               std::move(shutdown), std::move(book));
        });
  }

  // The open orders the connection found, which the stream starts from.
  virtual OrderBook open_orders_at_start() { return {}; }

  void TearDown() override {
    shutdown_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  // The next Orders event; fails the test when none comes.
  event::Orders next_orders() {
    auto got = receiver_->recv_timeout(kGenerous);
    if (!got) {
      ADD_FAILURE() << "no event";
      return {};
    }
    auto* orders = std::get_if<event::Orders>(&*got);
    if (orders == nullptr) {
      ADD_FAILURE() << "not an Orders event";
      return {};
    }
    return std::move(*orders);
  }

  // Pushes a marker order that always produces an event, and takes events up to it: what
  // came before it is all the stream sent for the earlier items.
  std::vector<event::Orders> events_until_marker() {
    queue_->push(open_order(999, "MARK", "DU1", "Submitted"));
    std::vector<event::Orders> events;
    while (true) {
      event::Orders got = next_orders();
      if (got.orders.empty() || HasFailure()) break;
      bool has_marker = false;
      for (const auto& o : got.orders) has_marker = has_marker || o.orderId == "999";
      if (has_marker) break;
      events.push_back(std::move(got));
    }
    return events;
  }

  ShutdownFlag shutdown_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<tws::detail::ItemQueue> queue_;
  std::shared_ptr<IbkrHandle> handle_;
  std::optional<Receiver<BrokerEvent>> receiver_;
  std::thread thread_;
};

TEST_F(OrderStreamTest, StatusBeforeItsOpenOrderIsKeptUntilTheOrderArrives) {
  queue_->push(order_status(7, "Submitted", "4", "6"));
  EXPECT_TRUE(events_until_marker().empty()) << "a status of an unseen order sends nothing";

  queue_->push(open_order(7, "AAPL", "DU1", "PreSubmitted"));
  event::Orders got = next_orders();
  ASSERT_EQ(got.orders.size(), 2u);  // the marker and order 7, by order id
  const Order& seven = got.orders[0];
  EXPECT_EQ(seven.orderId, "7");
  EXPECT_EQ(seven.status, "WORKING");  // the stored status, not the open order's own state
  EXPECT_EQ(seven.filledQuantity, 4.0);
  EXPECT_EQ(seven.remainingQuantity, 6.0);
}

TEST_F(OrderStreamTest, EveryEventCarriesEveryOrderSeenWithItsNewestStatus) {
  queue_->push(open_order(1, "AAPL", "DU1", "PreSubmitted"));
  event::Orders first = next_orders();
  ASSERT_EQ(first.orders.size(), 1u);
  EXPECT_EQ(first.orders[0].status, "PENDING");
  EXPECT_FALSE(first.orders[0].filledQuantity.has_value());

  queue_->push(open_order(2, "MSFT", "DU1", "Submitted"));
  event::Orders second = next_orders();
  ASSERT_EQ(second.orders.size(), 2u);
  EXPECT_EQ(second.orders[0].orderId, "1");
  EXPECT_EQ(second.orders[1].orderId, "2");
  EXPECT_EQ(second.account_id, "DU1");

  queue_->push(order_status(1, "Filled", "10", "0"));
  event::Orders third = next_orders();
  ASSERT_EQ(third.orders.size(), 2u);
  EXPECT_EQ(third.orders[0].status, "FILLED");
  EXPECT_EQ(third.orders[0].filledQuantity, 10.0);
  EXPECT_EQ(third.orders[1].status, "WORKING");

  // A second open order for order 1 converts with its newest status record.
  queue_->push(open_order(1, "AAPL", "DU1", "Submitted"));
  event::Orders fourth = next_orders();
  EXPECT_EQ(fourth.orders[0].status, "FILLED");
}

TEST_F(OrderStreamTest, AnotherAccountsOrdersStayOutOfTheCurrentAccountsList) {
  // The gateway reports the orders of every account of the login on one connection.
  queue_->push(open_order(1, "AAPL", "DU1", "Submitted"));
  ASSERT_EQ(next_orders().orders.size(), 1u);
  queue_->push(open_order(2, "MSFT", "U2", "Submitted"));
  event::Orders got = next_orders();
  EXPECT_EQ(got.account_id, "DU1");
  ASSERT_EQ(got.orders.size(), 1u);
  EXPECT_EQ(got.orders[0].orderId, "1");
  // After a switch the same stream lists the other account's orders.
  ASSERT_TRUE(handle_->switch_account("U2").has_value());
  queue_->push(order_status(2, "Submitted", "1", "9"));
  got = next_orders();
  EXPECT_EQ(got.account_id, "U2");
  ASSERT_EQ(got.orders.size(), 1u);
  EXPECT_EQ(got.orders[0].orderId, "2");
}

// Orders 1018 and 1020 work when the stream starts; a new order fills.
class OrderStreamFromOpenOrdersTest : public OrderStreamTest {
 protected:
  OrderBook open_orders_at_start() override {
    OrderBook book;
    book.add(open_order(1018, "AAPL", "DU1", "Submitted"));
    book.add(open_order(1020, "MSFT", "DU1", "PreSubmitted"));
    book.add(order_status(1020, "Submitted", "0", "10"));
    return book;
  }
};

TEST_F(OrderStreamFromOpenOrdersTest, OneOrdersReportUpdatesThatOrderAndKeepsTheOthers) {
  queue_->push(open_order(1021, "SPY", "DU1", "Filled"));
  queue_->push(order_status(1021, "Filled", "10", "0"));
  event::Orders first = next_orders();
  event::Orders second = next_orders();
  for (const event::Orders* got : {&first, &second}) {
    ASSERT_EQ(got->orders.size(), 3u);
    EXPECT_EQ(got->orders[0].orderId, "1018");
    EXPECT_EQ(got->orders[0].status, "WORKING");
    EXPECT_EQ(got->orders[1].orderId, "1020");
    EXPECT_EQ(got->orders[1].status, "WORKING");  // its newest status, from the start
    EXPECT_EQ(got->orders[2].orderId, "1021");
  }
  EXPECT_EQ(second.orders[2].status, "FILLED");
}

TEST_F(OrderStreamTest, ExecutionsCommissionsAndNoticesSendNothing) {
  queue_->push(tws::ExecutionData{});
  queue_->push(tws::CommissionReport{});
  queue_->push(tws::ErrorMessage{5, 399, "warning", "", 0});
  EXPECT_TRUE(events_until_marker().empty());
}

TEST_F(OrderStreamTest, TakesTheAccountIdAnewForEveryItem) {
  queue_->push(open_order(1, "AAPL", "DU1", "Submitted"));
  EXPECT_EQ(next_orders().account_id, "DU1");
  ASSERT_TRUE(handle_->switch_account("U7654321").has_value());
  queue_->push(order_status(1, "Filled", "10", "0"));
  EXPECT_EQ(next_orders().account_id, "U7654321");
}

TEST_F(OrderStreamTest, EndsWhenTheFlagIsSetEvenWithTheStreamOver) {
  queue_->finish_with_error(Error::config("gone"));  // swallowed; the loop keeps polling
  shutdown_->store(true);
  thread_.join();
  EXPECT_FALSE(thread_.joinable());
}

TEST_F(OrderStreamTest, EndsAtTheFirstSendAfterTheReceiverIsGone) {
  receiver_.reset();
  auto ended = std::async(std::launch::async, [this] { thread_.join(); });
  queue_->push(order_status(3, "Submitted", "0", "1"));  // nothing to send yet
  queue_->push(open_order(3, "AAPL", "DU1", "Submitted"));
  EXPECT_EQ(ended.wait_for(kGenerous), std::future_status::ready);
}

// ---------------------------------------------------------------------------------------
// The three threads against the simulator.

// A buy of one share at 1.00: far below the market, so it stays working.
OrderTicket resting_buy(const std::string& symbol) {
  return OrderTicket{.symbol = symbol,
                     .side = "BUY",
                     .quantity = 1,
                     .order_type = "LIMIT",
                     .limit_price = 1.0,
                     .stop_price = std::nullopt,
                     .time_in_force = "DAY",
                     .position_effect = std::nullopt};
}

class StreamerTest : public test::SharedSimulatorSuite<StreamerTest, test::IbSim> {
 public:  // read by the shared suite
  static std::vector<std::string> simulator_arguments() {
    return {"--fill-delay", "0", "--pnl-interval", "0.2"};
  }

 protected:
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    log_.emplace();
    auto connected = connect(test::ibkr_config(*sim_));
    ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
    session_.emplace(std::move(*connected));
    handle_ = std::dynamic_pointer_cast<IbkrHandle>(session_->handle);
    ASSERT_NE(handle_, nullptr);
    auto started = session_->streamer->start();
    ASSERT_TRUE(started.has_value());
    session_->streamer.reset();
    events_.emplace(std::move(started->events));
    polling_ = std::move(started->thread);
  }

  void TearDown() override {
    if (handle_) handle_->disconnect();
    if (events_) {
      // Every thread has ended once no sender is left (each drops its sender after its exit line).
      const auto deadline = std::chrono::steady_clock::now() + kGenerous;
      while (std::chrono::steady_clock::now() < deadline) {
        auto got = events_->recv_timeout(1s);
        if (!got && got.error() == RecvError::Disconnected) break;
      }
    }
    polling_.join();
    stop_capture();
  }

  std::string stop_capture() {
    if (log_) {
      captured_ = log_->stop();
      log_.reset();
    }
    return captured_;
  }

  // The next event of type T within the bound, skipping others (they are collected).
  template <typename T>
  std::optional<T> next_of() {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = events_->recv_timeout(1s);
      if (!got) {
        if (got.error() == RecvError::Disconnected) return std::nullopt;
        continue;
      }
      if (auto* wanted = std::get_if<T>(&*got)) return std::move(*wanted);
    }
    return std::nullopt;
  }

  // Waits until every thread has let go of the handle (each keeps its copy until after
  // its exit line); the test itself holds two references.
  bool threads_released_handle() {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (handle_.use_count() > 2) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  static int count(const std::string& text, const std::string& line) {
    int n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  static void expect_each_exit_line_once(const std::string& text) {
    EXPECT_EQ(count(text, "[ibkr] position polling thread exited\n"), 1) << text;
    EXPECT_EQ(count(text, "[ibkr] order stream thread exited\n"), 1) << text;
    EXPECT_EQ(count(text, "[ibkr] P&L stream thread exited\n"), 1) << text;
  }

  std::optional<BrokerSession> session_;
  std::shared_ptr<IbkrHandle> handle_;
  std::optional<Receiver<BrokerEvent>> events_;
  ReaderThread polling_;
  std::optional<test::LogCapture> log_;  // from SetUp until stop_capture()
  std::string captured_;
};

TEST_F(StreamerTest, DisconnectStopsAllThreeThreads) {
  // The P&L thread is running once its first Metrics event is here.
  ASSERT_TRUE(next_of<event::Metrics>().has_value());
  const long before = sim_->seq();
  handle_->disconnect();
  // The order stream stops on the flag, the polling thread at its next one-second check,
  // the P&L thread when its stream ends with the connection.
  auto joined = std::async(std::launch::async, [this] { polling_.join(); });
  ASSERT_EQ(joined.wait_for(kGenerous), std::future_status::ready);
  ASSERT_TRUE(threads_released_handle());
  EXPECT_TRUE(sim_->wait_event("closed", 1, 10, before + 1)) << "the connection closes";
  const std::string text = stop_capture();
  expect_each_exit_line_once(text);
  EXPECT_EQ(count(text, "[ibkr] disconnect: client dropped, subscriptions will unblock\n"), 1);
}

// The consumer's stop ends all three threads, and the quote feed, without a disconnect:
// the P&L thread, which never looks at the flag, ends because its connection closes.
TEST_F(StreamerTest, StoppingTheStreamEndsEveryProducerWithoutADisconnect) {
  ASSERT_TRUE(next_of<event::Metrics>().has_value());
  const long before = sim_->seq();
  StreamStart stream{std::move(*events_), std::move(polling_)};
  events_.reset();
  EXPECT_TRUE(end_stream(std::move(stream), ReaderEnd::Join)) << "a producer was still running";
  EXPECT_TRUE(threads_released_handle());
  EXPECT_FALSE(handle_->is_connected());
  EXPECT_TRUE(sim_->wait_event("closed", 1, 10, before + 1)) << "the connection closes";
  const std::string text = stop_capture();
  expect_each_exit_line_once(text);
  EXPECT_EQ(count(text, "[ibkr] disconnect:"), 0) << text;
}

TEST_F(StreamerTest, ReleasingTheReceiverEndsEachThreadAtItsNextSend) {
  ASSERT_TRUE(next_of<event::Metrics>().has_value());
  events_.reset();
  // The P&L thread fails its next send within one update; the polling thread at its next
  // poll; the order stream at the next order message, which a placed order brings.
  ASSERT_TRUE(handle_->submit_order(resting_buy("AAPL"), Precheck::Done).has_value());
  auto joined = std::async(std::launch::async, [this] { polling_.join(); });
  ASSERT_EQ(joined.wait_for(kGenerous), std::future_status::ready);
  ASSERT_TRUE(threads_released_handle());
  EXPECT_FALSE(handle_->shutdown_flag()->load()) << "they ended without the flag";
  expect_each_exit_line_once(stop_capture());
}

TEST_F(StreamerTest, PnlMetricsCarryTheUpdateAndTheSummaryOfTheFirstAccount) {
  auto metrics = next_of<event::Metrics>();
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->account_id, "DU1234567");
  const AccountMetrics& m = metrics->metrics;
  EXPECT_EQ(m.equity, 1010000.0);
  EXPECT_EQ(m.netLiquidation, 1012345.67);
  EXPECT_EQ(m.stockBuyingPower, 3374485.56);
  EXPECT_EQ(m.dayClosedPl, -250.0);  // the update's realized P&L
  ASSERT_TRUE(m.dayNetPl.has_value());
  EXPECT_GE(*m.dayNetPl, 1234.5);  // the update's daily P&L (it grows by 0.5 per update)
  ASSERT_TRUE(m.openPl.has_value());
  EXPECT_GE(*m.openPl, 5201.23);  // the update's unrealized P&L, not the summary's
  EXPECT_FALSE(m.settledFunds || m.dayOpenPl);
}

TEST_F(StreamerTest, AfterASwitchPollsAndOrdersUseTheNewAccountAndPnlKeepsTheFirst) {
  ASSERT_TRUE(handle_->switch_account("U7654321").has_value());
  ASSERT_TRUE(handle_->submit_order(resting_buy("NVDA"), Precheck::Done).has_value());
  auto orders = next_of<event::Orders>();
  ASSERT_TRUE(orders.has_value());
  EXPECT_EQ(orders->account_id, "U7654321");

  // The first poll comes ten seconds after the start.
  auto positions = next_of<event::Positions>();
  ASSERT_TRUE(positions.has_value());
  EXPECT_EQ(positions->account_id, "U7654321");
  ASSERT_EQ(positions->positions.size(), 1u);
  EXPECT_EQ(positions->positions[0].symbol, "NVDA");

  auto metrics = next_of<event::Metrics>();
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->account_id, "DU1234567");
  EXPECT_EQ(metrics->metrics.equity, 1010000.0);
}

TEST_F(StreamerTest, AConnectionLostEndsThePnlThreadAndLeavesTheOthersToTheFlag) {
  ASSERT_TRUE(next_of<event::Metrics>().has_value());
  ASSERT_TRUE(sim_->control("drop").is_object());
  // The P&L stream ends with the connection; the polling thread's next fetch finds the
  // stream gone and still sends an (empty) list; the flag ends the rest.
  auto positions = next_of<event::Positions>();
  ASSERT_TRUE(positions.has_value());
  EXPECT_TRUE(positions->positions.empty());
  handle_->disconnect();
  auto joined = std::async(std::launch::async, [this] { polling_.join(); });
  ASSERT_EQ(joined.wait_for(kGenerous), std::future_status::ready);
  ASSERT_TRUE(threads_released_handle());
  expect_each_exit_line_once(stop_capture());
}

}  // namespace
}  // namespace tollvane::ibkr
