// Quotes and fills of the Interactive Brokers back end against the IB gateway simulator:
// subscribe_quotes turns the gateway's ticks into Quote events on the streamer's channel
// (live, and delayed after the gateway refuses live data), respects the market-data line
// limits, cancels its streams on unsubscribe and disconnect; get_fills joins executions
// and commission reports.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <date/tz.h>

#include "ib_sim.hpp"
#include "ibkr/executions.hpp"
#include "ibkr/handle.hpp"
#include "log_capture.hpp"
#include "records/quote_and_fill_json.hpp"
#include "scoped_env.hpp"
#include "shared_simulator_suite.hpp"
#include "tollvane/ibkr.hpp"

namespace tollvane::ibkr {
namespace {

using namespace std::chrono_literals;
using test::fields_of;
constexpr auto kBound = 10s;

// REQ_MKT_DATA field positions.
constexpr std::size_t kReqId = 2, kConId = 3, kSymbol = 4, kSecType = 5, kExchange = 10, kPrimary = 11;

class IbkrQuotesTest : public test::SharedSimulatorSuite<IbkrQuotesTest, test::IbSim> {
 public:  // read by the shared suite
  static std::vector<std::string> simulator_arguments() {
    return {"--quote-interval", "0", "--fill-delay", "0"};
  }

 protected:
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    log_.emplace();  // the connect and thread lines stay off the test's output
    auto connected = connect(test::ibkr_config(*sim_));
    ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
    session_.emplace(std::move(*connected));
    handle_ = std::dynamic_pointer_cast<IbkrHandle>(session_->handle);
    ASSERT_NE(handle_, nullptr);
  }

  void start_streamer() {
    auto started = session_->streamer->start();
    ASSERT_TRUE(started.has_value());
    events_.emplace(std::move(started->events));
    polling_ = std::move(started->thread);
  }

  void TearDown() override {
    if (handle_) handle_->disconnect();
    if (events_) {
      // Every producer, the quote feed among them, lets go of the channel after disconnect.
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      bool gone = false;
      while (!gone && std::chrono::steady_clock::now() < deadline) {
        auto got = events_->recv_timeout(1s);
        gone = !got && got.error() == RecvError::Disconnected;
      }
      EXPECT_TRUE(gone) << "a producer kept the channel open";
    }
    polling_.join();
    log_.reset();
    sim_->control("unfault");
  }

  // The next Quote event within the bound.
  std::optional<PriceQuote> next_quote() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = events_->recv_timeout(500ms);
      if (!got) {
        if (got.error() == RecvError::Disconnected) return std::nullopt;
        continue;
      }
      if (auto* quote = std::get_if<event::Quote>(&*got)) return quote->quote;
    }
    return std::nullopt;
  }

  // Quotes until one satisfies `done` (all of them returned).
  template <typename Done>
  std::vector<PriceQuote> quotes_until(Done done) {
    std::vector<PriceQuote> seen;
    while (auto quote = next_quote()) {
      seen.push_back(*quote);
      if (done(*quote)) return seen;
    }
    ADD_FAILURE() << "the expected quote did not arrive; got " << seen.size();
    return seen;
  }

  static std::vector<std::vector<std::string>> sent(const char* message, long since) {
    std::vector<std::vector<std::string>> out;
    for (const auto& record : sim_->records(message, since + 1)) {
      EXPECT_TRUE(record["layout_error"].is_null()) << record.dump();
      out.push_back(fields_of(record));
    }
    return out;
  }

  std::optional<test::LogCapture> log_;
  std::optional<BrokerSession> session_;
  std::shared_ptr<IbkrHandle> handle_;
  std::optional<Receiver<BrokerEvent>> events_;
  ReaderThread polling_;
};

PriceQuote quote_of(const char* symbol) {
  PriceQuote q;
  q.symbol = symbol;
  return q;
}

TEST_F(IbkrQuotesTest, LiveTicksBecomeQuoteEventsWithSizes) {
  start_streamer();
  const long before = sim_->seq();
  ASSERT_TRUE(handle_->subscribe_quotes({"AAPL"}).has_value());

  const auto requests = sent("REQ_MKT_DATA", before);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0][kConId], "265598");  // looked up first, then asked for by contract id
  EXPECT_EQ(requests[0][kSymbol], "AAPL");
  EXPECT_EQ(requests[0][kSecType], "STK");
  EXPECT_EQ(requests[0][kExchange], "SMART");
  EXPECT_EQ(requests[0][kPrimary], "NASDAQ");

  // The gateway's opening book comes one value per message: bid, ask and last (each with its
  // size, then the size again on its own), then the last trade's time. Each price is a quote
  // carrying the whole book so far; the repeated sizes and the trade time make none.
  const auto first = quotes_until([](const PriceQuote& q) { return q.last.has_value(); });
  ASSERT_EQ(first.size(), 3u);
  PriceQuote book = quote_of("AAPL");
  book.bid = 201.93;
  book.bid_size = 100;
  EXPECT_EQ(first[0], book);
  book.ask = 201.95;
  book.ask_size = 200;
  EXPECT_EQ(first[1], book);
  book.last = 201.94;
  book.last_size = 50;
  EXPECT_EQ(first[2], book);

  // A new bid: the whole book again, now with the time of the last trade.
  ASSERT_TRUE(sim_->control("quote AAPL bid=199.5 bid_size=300")["ok"]);
  auto changed = next_quote();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->bid, 199.5);
  EXPECT_EQ(changed->bid_size, 300);
  EXPECT_EQ(changed->ask, 201.95);
  EXPECT_EQ(changed->last_size, 50);
  ASSERT_TRUE(changed->timestamp);
  EXPECT_GT(*changed->timestamp, 1'600'000'000'000);
  // A size on its own changes the book, and shows with the next price.
  ASSERT_TRUE(sim_->control("quote AAPL ask_size=700")["ok"]);
  ASSERT_TRUE(sim_->control("quote AAPL ask=202.5")["ok"]);
  changed = next_quote();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->ask, 202.5);
  EXPECT_EQ(changed->ask_size, 700);
  EXPECT_EQ(changed->bid, 199.5);
  EXPECT_FALSE(changed->delayed);
  EXPECT_EQ(handle_->quotes().streams(), (std::map<std::string, bool>{{"AAPL", false}}));

  // Subscribing again is a no-op.
  ASSERT_TRUE(handle_->subscribe_quotes({"AAPL", "AAPL"}).has_value());
  EXPECT_EQ(sent("REQ_MKT_DATA", before).size(), 1u);
}

TEST_F(IbkrQuotesTest, QuotesBeforeTheStreamerStartsAreKeptAndSentOnStart) {
  ASSERT_TRUE(handle_->subscribe_quotes({"SPY"}).has_value());
  ASSERT_TRUE(sim_->control("quote SPY last=561.25 last_size=7")["ok"]);
  std::this_thread::sleep_for(300ms);  // let the ticks arrive before anyone listens
  start_streamer();
  auto kept = next_quote();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->symbol, "SPY");
  EXPECT_EQ(kept->bid, 559.99);
  EXPECT_EQ(kept->ask, 560.01);
  EXPECT_EQ(kept->last, 561.25);
  EXPECT_EQ(kept->last_size, 7);
  ASSERT_TRUE(sim_->control("quote SPY bid=560.5")["ok"]);
  auto live = next_quote();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->bid, 560.5);
}

TEST_F(IbkrQuotesTest, WithoutLiveDataItSwitchesToDelayedOnceAndMarksTheQuotes) {
  sim_->control("fault no-live-data");
  start_streamer();
  const long before = sim_->seq();
  ASSERT_TRUE(handle_->subscribe_quotes({"MSFT"}).has_value());
  auto quote = next_quote();
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->symbol, "MSFT");
  EXPECT_EQ(quote->bid, 415.19);
  EXPECT_TRUE(quote->delayed);
  EXPECT_EQ(handle_->quotes().streams(), (std::map<std::string, bool>{{"MSFT", true}}));

  // Refused live (354), then delayed allowed and asked again with a new id.
  const auto requests = sent("REQ_MKT_DATA", before);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0][kReqId], requests[1][kReqId]);
  const auto types = sent("REQ_MARKET_DATA_TYPE", before);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0], (std::vector<std::string>{"59", "1", "3"}));

  // The next symbol goes straight to delayed data: no second refusal, no second switch.
  ASSERT_TRUE(handle_->subscribe_quotes({"SPY"}).has_value());
  EXPECT_EQ(sent("REQ_MKT_DATA", before).size(), 3u);
  EXPECT_EQ(sent("REQ_MARKET_DATA_TYPE", before).size(), 1u);
  const auto spy = quotes_until([](const PriceQuote& q) { return q.symbol == "SPY"; });
  EXPECT_TRUE(spy.back().delayed);
}

TEST_F(IbkrQuotesTest, RefusalsAndLimitsAreErrorsNamingTheSymbol) {
  start_streamer();
  const long before = sim_->seq();
  auto unknown = handle_->subscribe_quotes({"NOPE"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message.rfind("Unknown symbol NOPE: ", 0), 0u) << unknown.error().message;
  EXPECT_TRUE(sent("REQ_MKT_DATA", before).empty());

  sim_->control("fault no-live-data=none");
  auto none = handle_->subscribe_quotes({"TSLA"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message.rfind("No quotes for TSLA: TWS error 10168: ", 0), 0u)
      << none.error().message;
  sim_->control("unfault no-live-data");

  // The gateway's own line limit: the call's streams are cancelled again.
  sim_->control("fault market-data-lines=1");
  const long limit_start = sim_->seq();
  auto over = handle_->subscribe_quotes({"AAPL", "MSFT"});
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message.find("No quotes for MSFT"), std::string::npos) << over.error().message;
  EXPECT_NE(over.error().message.find("TWS error 101"), std::string::npos) << over.error().message;
  EXPECT_TRUE(handle_->quotes().streams().empty());
  ASSERT_TRUE(sim_->wait("CANCEL_MKT_DATA", 1, 10, limit_start + 1));
  sim_->control("unfault market-data-lines");
}

TEST_F(IbkrQuotesTest, OwnLineLimitRefusesBeforeAskingTheGateway) {
  QuoteStreams streams([this] { return handle_->client(); }, QuoteStreams::Options{2, 5s});
  const long before = sim_->seq();
  auto over = streams.subscribe({"AAPL", "MSFT", "SPY"});
  ASSERT_FALSE(over);
  EXPECT_EQ(
      over.error().message,
      "Cannot subscribe to SPY: quotes for at most 2 symbols at once (the account's market-data lines); "
      "unsubscribe other symbols first");
  EXPECT_EQ(sent("REQ_MKT_DATA", before).size(), 2u);
  ASSERT_TRUE(sim_->wait("CANCEL_MKT_DATA", 2, 10, before + 1));
  EXPECT_TRUE(streams.streams().empty());
}

TEST_F(IbkrQuotesTest, UnsubscribeAndDisconnectCancelTheStreams) {
  start_streamer();
  const long before = sim_->seq();
  ASSERT_TRUE(handle_->subscribe_quotes({"AAPL", "SPY", "MSFT"}).has_value());
  const auto requests = sent("REQ_MKT_DATA", before);
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_TRUE(handle_->unsubscribe_quotes({"SPY", "UNKNOWN"}).has_value());
  ASSERT_TRUE(sim_->wait("CANCEL_MKT_DATA", 1, 10, before + 1));
  EXPECT_EQ(sent("CANCEL_MKT_DATA", before)[0], (std::vector<std::string>{"2", "2", requests[1][kReqId]}));
  handle_->disconnect();
  ASSERT_TRUE(sim_->wait("CANCEL_MKT_DATA", 3, 10, before + 1));
  std::set<std::string> cancelled;
  for (const auto& fields : sent("CANCEL_MKT_DATA", before)) cancelled.insert(fields[2]);
  EXPECT_EQ(cancelled,
            (std::set<std::string>{requests[0][kReqId], requests[1][kReqId], requests[2][kReqId]}));
  EXPECT_FALSE(handle_->subscribe_quotes({"AAPL"}));
}

std::int64_t new_york_midnight_ms() {
  const auto* ny = date::locate_zone("America/New_York");
  const auto now = date::make_zoned(ny, std::chrono::system_clock::now());
  const auto local_midnight = date::floor<date::days>(now.get_local_time());
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             ny->to_sys(local_midnight, date::choose::earliest).time_since_epoch())
      .count();
}

TEST_F(IbkrQuotesTest, FillsJoinExecutionsWithTheirCommissions) {
  // The gateway writes execution times in its own zone with the zone's id: this machine's
  // zone changes nothing.
  test::ScopedTz tokyo("Asia/Tokyo");
  const std::int64_t midnight = new_york_midnight_ms();
  const std::int64_t day = 86'400'000;
  const long before = sim_->seq();
  auto today = handle_->get_fills(midnight, midnight + day);
  ASSERT_TRUE(today) << today.error().message;
  ASSERT_EQ(today->size(), 2u);
  const Fill& aapl = (*today)[0];
  EXPECT_EQ(aapl.symbol, "AAPL");
  EXPECT_EQ(aapl.side, "BUY");
  EXPECT_EQ(aapl.quantity, 100);
  EXPECT_EQ(aapl.price, 201.5);
  EXPECT_EQ(aapl.commission, 1.0);
  EXPECT_EQ(aapl.commission_currency, "USD");
  EXPECT_EQ(aapl.account, "DU1234567");
  EXPECT_EQ(aapl.order_id, "21");
  EXPECT_EQ(aapl.exec_id, "0000e0d5.5c000001.01.01");
  ASSERT_TRUE(aapl.time);
  EXPECT_GE(*aapl.time, midnight);
  EXPECT_EQ((*today)[1].symbol, "MSFT");
  EXPECT_EQ((*today)[1].side, "SELL");
  EXPECT_EQ((*today)[1].commission, 1.25);

  const auto requests = sent("REQ_EXECUTIONS", before);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0][4], "DU1234567");
  EXPECT_EQ(requests[0][5], execution_filter_time(midnight));

  // A wider window has the older fill too, first; one placed now joins them.
  ASSERT_TRUE(handle_->submit_order(OrderTicket{.symbol = "NVDA",
                                                .side = "BUY",
                                                .quantity = 400,
                                                .order_type = "MARKET",
                                                .limit_price = std::nullopt,
                                                .stop_price = std::nullopt,
                                                .time_in_force = "DAY",
                                                .position_effect = std::nullopt},
                                    Precheck::Done));
  std::optional<Fill> placed;
  for (int attempt = 0; attempt < 50 && !placed; ++attempt) {
    auto all = handle_->get_fills(0, midnight + day);
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_GE(all->size(), 3u);
    EXPECT_EQ(all->front().symbol, "TSLA");
    for (const Fill& f : *all) {
      if (f.symbol == "NVDA") placed = f;
    }
    if (!placed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->quantity, 400);
  EXPECT_EQ(placed->commission, 2.0);  // 0.005 a share
}

TEST(IbkrExecutionTime, TheFormsTwsWrites) {
  // This machine's zone is not the gateway's: a time without a zone is UTC.
  test::ScopedTz new_york("America/New_York");
  const std::int64_t base = 1'767'623'400'000;  // 2026-01-05T14:30:00Z
  EXPECT_EQ(execution_time_ms("20260105-14:30:00"), base);
  EXPECT_EQ(execution_time_ms("20260105  14:30:00"), base);
  EXPECT_EQ(execution_time_ms("20260105 14:30:00"), base);
  EXPECT_EQ(execution_time_ms("20260105 09:30:00 America/New_York"), base);
  EXPECT_EQ(execution_time_ms("20260105 09:30:00 US/Eastern"), base);
  EXPECT_EQ(execution_time_ms("20260105  14:30:00 UTC"), base);
  EXPECT_EQ(execution_time_ms("20260105-09:30:00 US/Eastern"), base);
  for (const char* bad : {"", "2026010514:30:00", "20261305 14:30:00", "20260105 25:00:00", "20260105 14:30",
                          "20260105 14:30:00 Nowhere/Zone", "abcdefgh 14:30:00"}) {
    EXPECT_FALSE(execution_time_ms(bad)) << bad;
  }
  EXPECT_EQ(execution_filter_time(base + 999), "20260105-14:30:00");
}

TEST(QuoteAndFillJson, DelayedOnlyWhenTrueAndStableKeys) {
  PriceQuote q;
  q.symbol = "AAPL";
  q.bid = 1.5;
  q.bid_size = 100;
  EXPECT_EQ(
      quote_to_json(q).dump(),
      R"({"symbol":"AAPL","bid":1.5,"bidSize":100.0,"ask":null,"askSize":null,"last":null,"lastSize":null,)"
      R"("timestamp":null})");
  q.delayed = true;
  q.timestamp = 5;
  EXPECT_EQ(
      quote_to_json(q).dump(),
      R"({"symbol":"AAPL","bid":1.5,"bidSize":100.0,"ask":null,"askSize":null,"last":null,"lastSize":null,)"
      R"("timestamp":5,"delayed":true})");
  Fill f;
  f.time = 0;
  f.symbol = "AAPL";
  f.side = "BUY";
  f.quantity = 100;
  f.price = 201.5;
  f.commission = 1.0;
  f.commission_currency = "USD";
  f.account = "DU1234567";
  f.order_id = "21";
  f.exec_id = "x.1";
  EXPECT_EQ(
      fill_to_json(f).dump(),
      R"({"time":"1970-01-01T00:00:00Z","symbol":"AAPL","side":"BUY","quantity":100.0,"price":201.5,)"
      R"("commission":1.0,"commissionCurrency":"USD","account":"DU1234567","orderId":"21","execId":"x.1"})");
  f.time.reset();
  f.commission.reset();
  f.commission_currency.reset();
  const auto j = fill_to_json(f);
  EXPECT_TRUE(j["time"].is_null());
  EXPECT_TRUE(j["commission"].is_null());
}

}  // namespace
}  // namespace tollvane::ibkr
