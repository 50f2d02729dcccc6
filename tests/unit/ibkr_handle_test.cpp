// The trading operations of the Interactive Brokers handle against the IB gateway
// simulator: what reaches the gateway (from the simulator's recordings) and what comes
// back, including the refusals that must not take an order id.

#include "ibkr/handle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ib_sim.hpp"
#include "log_capture.hpp"
#include "order_ticket.hpp"
#include "shared_simulator_suite.hpp"
#include "tollvane/ibkr.hpp"

namespace tollvane::ibkr {
namespace {

using test::fields_of;

// PLACE_ORDER field positions (the same at every server version used here).
constexpr std::size_t kOrderId = 1, kSymbol = 3, kSecType = 4, kExchange = 9, kCurrency = 11, kAction = 16,
                      kQuantity = 17, kOrderType = 18, kLimitPrice = 19, kAuxPrice = 20, kTif = 21,
                      kAccount = 23;

// Drives the trading calls of one handle against a running gateway simulator and compares the
// replies with the messages the simulator recorded. SetUp opens a new connection for each test and
// TearDown drops it, while the simulator is reached through the suite's sim_. A test that checks
// traffic first notes sim_->seq(), then acts, waits for the expected number of messages and reads
// the records numbered after that mark. The mark matters because the simulator also holds earlier
// records, and the wait because a call may return before its message has been recorded.
class IbkrHandleTest : public test::SharedSimulatorSuite<IbkrHandleTest, test::IbSim> {
 public:  // read by the shared suite
  static std::vector<std::string> simulator_arguments() { return {"--fill-delay", "0"}; }

 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use sim_ and
    // handle_ without checking them again.
    ASSERT_NE(sim_, nullptr);
    test::LogCapture logged;  // the connect lines
    auto connected = connect(test::ibkr_config(*sim_));
    stderr_at_connect_ = logged.stop();
    ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
    session_ = std::make_unique<BrokerSession>(std::move(*connected));
    // The cast shares ownership with the session and gives null for any other kind of handle,
    // which the next assertion catches.
    handle_ = std::dynamic_pointer_cast<IbkrHandle>(session_->handle);
    ASSERT_NE(handle_, nullptr);
  }

  void TearDown() override {
    // handle_ still holds a reference while the session is torn down, so the handle object lives
    // at least until the next line.
    session_.reset();
    handle_.reset();
  }

  // The PLACE_ORDER messages received since `since`.
  static std::vector<std::vector<std::string>> placed_since(long since) {
    std::vector<std::vector<std::string>> out;
    // since is the last number already in use, so the first record of interest is since + 1: with
    // since = 40 the query starts at 41.
    for (const auto& record : sim_->records("PLACE_ORDER", since + 1)) out.push_back(fields_of(record));
    return out;
  }

  // Sends the order as a hotkey does (IB has no pre-check of its own: the order alone).
  std::string place(const std::string& symbol, const std::string& side, double quantity,
                    const std::string& type, std::optional<double> limit, const std::string& tif,
                    std::optional<double> stop = std::nullopt) {
    // place takes the time in force before the optional stop, but ticket_of wants the stop first,
    // so the two change places here.
    auto placed = handle_->submit_order(test::ticket_of(symbol, side, quantity, type, limit, stop, tif),
                                        Precheck::AsThePlatformDoes);
    EXPECT_TRUE(placed.has_value()) << placed.error().to_string();
    // EXPECT_TRUE does not end the helper, so a refused order gives an empty text here instead of
    // a read of a reply that does not exist.
    return placed ? placed->reply : std::string();
  }

  std::unique_ptr<BrokerSession> session_;
  std::shared_ptr<IbkrHandle> handle_;
  std::string stderr_at_connect_;
};

TEST_F(IbkrHandleTest, RefusedOrdersSendNothingAndTakeNoOrderId) {
  // Read before the refusals: if any of the six refused calls below took an id, the order placed
  // at the end would carry a higher one.
  const auto next_free = sim_->stats()["next_order_id"];
  const long before = sim_->seq();
  // Each ticket has a single fault. The STOP ticket carries both prices, so its refusal comes from
  // the type and not from a missing price.
  const std::pair<OrderTicket, std::string> refused[] = {
      {test::ticket_of("AAPL", "BUY", 5, "LIMIT", std::nullopt, std::nullopt, "DAY"),
       "config error: Limit price required for LIMIT orders"},
      {test::ticket_of("AAPL", "BUY", 5, "STOP", 100.0, 99.0, "DAY"),
       "config error: Unsupported order type: STOP"},
      {test::ticket_of("AAPL", "buy", 5, "LIMIT", 100.0, std::nullopt, "DAY"),
       "config error: Unsupported order side: buy"},
  };
  for (const auto& [ticket, error] : refused) {
    // Both modes must give the same refusal, so submit_order cannot leave these checks to a
    // precheck made earlier.
    for (const Precheck precheck : {Precheck::Done, Precheck::AsThePlatformDoes}) {
      auto sent = handle_->submit_order(ticket, precheck);
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().to_string(), error);
    }
  }
  EXPECT_TRUE(sim_->records("", before + 1).empty()) << "nothing may reach the gateway";

  // The next order placed gets the first id this connection was given.
  const std::string placed = place("AAPL", "BUY", 5, "LIMIT", 100.0, "DAY");
  // dump() turns the JSON number into plain digits, so one text serves for the reply and the
  // message field: 12 gives "Order 12 submitted" here and "12" below.
  EXPECT_EQ(placed, "Order " + next_free.dump() + " submitted");
  ASSERT_TRUE(sim_->wait("PLACE_ORDER", 1, 10, before + 1));
  const auto orders = placed_since(before);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0][kOrderId], next_free.dump());
}

TEST_F(IbkrHandleTest, OrdersAreSmartRoutedUsdStocksWithTheTablesApplied) {
  struct Case {
    std::string side, type;
    std::optional<double> limit, stop;
    std::string tif;
    std::string tws_type, limit_field, stop_field;
  };
  // The time in force goes out as asked, FOK included.
  const std::vector<Case> cases = {
      {"BUY", "LIMIT", 100.5, std::nullopt, "GTC", "LMT", "100.5", ""},
      {"SELL", "LIMIT", 100.0, std::nullopt, "IOC", "LMT", "100.0", ""},
      {"SELL", "MARKET", std::nullopt, std::nullopt, "DAY", "MKT", "", ""},
      {"BUY", "LIMIT", 50.0, std::nullopt, "FOK", "LMT", "50.0", ""},
      {"SELL", "STOP_MARKET", std::nullopt, 90.0, "GTC", "STP", "", "90.0"},
      {"SELL", "STOP_LIMIT", 89.5, 90.0, "DAY", "STP LMT", "89.5", "90.0"},
  };
  const long before = sim_->seq();
  for (const auto& c : cases) place("AAPL", c.side, 3, c.type, c.limit, c.tif, c.stop);
  ASSERT_TRUE(sim_->wait("PLACE_ORDER", static_cast<int>(cases.size()), 10, before + 1));
  const auto orders = placed_since(before);
  ASSERT_EQ(orders.size(), cases.size());
  // Orders are matched to cases by position, which works because they go out one after another on
  // one connection. The size check above keeps the index in range.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& f = orders[i];
    // Adds the case index to a failure message, since the checks below are the same lines for all
    // six cases.
    SCOPED_TRACE(i);
    EXPECT_EQ(f[kSymbol], "AAPL");
    EXPECT_EQ(f[kSecType], "STK");
    EXPECT_EQ(f[kExchange], "SMART");
    EXPECT_EQ(f[kCurrency], "USD");
    EXPECT_EQ(f[kAction], cases[i].side);
    // Quantities and prices are written differently: the whole quantity 3 goes out as "3", while
    // the whole price 100.0 keeps its decimal as "100.0".
    EXPECT_EQ(f[kQuantity], "3");
    EXPECT_EQ(f[kOrderType], cases[i].tws_type);
    EXPECT_EQ(f[kLimitPrice], cases[i].limit_field);
    EXPECT_EQ(f[kAuxPrice], cases[i].stop_field);
    EXPECT_EQ(f[kTif], cases[i].tif);
    EXPECT_EQ(f[kAccount], "DU1234567");
  }
  // placed_since gives the fields alone, so the raw records are read again for layout_error, which
  // must be null for all six orders.
  for (const auto& record : sim_->records("PLACE_ORDER", before + 1)) {
    EXPECT_TRUE(record["layout_error"].is_null()) << record.dump();
  }
}

// submit_order uses the account that is set at the moment of the call, and switch_account accepts
// a name without checking it against the managed accounts. Two orders with a switch between them
// therefore carry two different accounts.
TEST_F(IbkrHandleTest, OrdersCarryTheSwitchedAccountEvenWhenItIsNotManaged) {
  ASSERT_TRUE(handle_->switch_account("U7654321").has_value());
  const long before = sim_->seq();
  place("NVDA", "BUY", 1, "LIMIT", 10.0, "DAY");
  ASSERT_TRUE(handle_->switch_account("XX-NOT-MANAGED").has_value());
  place("NVDA", "BUY", 1, "LIMIT", 10.0, "DAY");
  ASSERT_TRUE(sim_->wait("PLACE_ORDER", 2, 10, before + 1));
  const auto orders = placed_since(before);
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0][kAccount], "U7654321");
  EXPECT_EQ(orders[1][kAccount], "XX-NOT-MANAGED");

  // Positions follow the handle's account as well.
  ASSERT_TRUE(handle_->switch_account("U7654321").has_value());
  auto positions = handle_->get_positions();
  ASSERT_TRUE(positions.has_value());
  // The account used at connect holds AAPL, MSFT and SPY (see
  // PositionsOfTheAccountAndOrdersOfAll), so a single NVDA position shows that the switch reached
  // this query too.
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ((*positions)[0].symbol, "NVDA");
  EXPECT_EQ((*positions)[0].accountId, "U7654321");
}

// The order id of a "Order N submitted" text.
std::string id_of(const std::string& submitted) {
  // Takes the text between the first two spaces. In "Order 12 submitted" the first space is at 5,
  // so first is 6; the next is at 8, and substr(6, 2) gives "12". A text without spaces comes back
  // whole, because npos + 1 wraps to 0.
  const auto first = submitted.find(' ') + 1;
  return submitted.substr(first, submitted.find(' ', first) - first);
}

TEST_F(IbkrHandleTest, CancelWaitsForTheCancellationAndAcceptsASign) {
  const long placed_at = sim_->seq();
  const std::string id = id_of(place("AAPL", "BUY", 1, "LIMIT", 1.0, "DAY"));  // far below the market: works
  // The order has to be at the gateway before it is cancelled, and the mark taken next then lies
  // after it.
  ASSERT_TRUE(sim_->wait("PLACE_ORDER", 1, 10, placed_at + 1));
  const long before = sim_->seq();
  // The first argument names no real account and the cancel still works, so the order id alone
  // selects the order. The plus sign is parsed away: the reply and the CANCEL_ORDER message carry
  // the bare digits.
  auto cancelled = handle_->cancel_order("ignored account", "+" + id);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().to_string();
  EXPECT_EQ(*cancelled, "Order " + id + " cancelled");
  // Cancelled when the call returns, not later.
  const auto book = sim_->control("orders");
  // Without this flag the loop would also pass if the order were absent from the book.
  bool found = false;
  for (const auto& order : book["orders"]) {
    if (std::to_string(order.value("order_id", 0)) == id) {
      found = true;
      EXPECT_EQ(order.value("status", ""), "Cancelled") << order.dump();
    }
  }
  EXPECT_TRUE(found) << book.dump();
  const auto cancels = sim_->records("CANCEL_ORDER", before + 1);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(fields_of(cancels[0]).at(1), id);
  EXPECT_TRUE(cancels[0]["layout_error"].is_null()) << cancels[0].dump();
}

TEST_F(IbkrHandleTest, CancelSucceedsWhenTheStreamEndsWithoutACancellation) {
  // A filled order cannot be cancelled (error 10148), an unknown one neither (10147): the
  // reply stream ends with that error, and the cancel is still reported as done.
  const std::string filled = id_of(place("AAPL", "BUY", 1, "MARKET", std::nullopt, "DAY"));
  // Forces the fill, so that the first cancel below meets an order that is already complete.
  ASSERT_TRUE(sim_->control("fill " + filled).is_object());
  // A filled order and an id this test did not place get the same reply as a real cancellation. A
  // successful result therefore does not prove that the order was cancelled.
  for (const std::string& id : {filled, std::string("987654")}) {
    auto cancelled = handle_->cancel_order("", id);
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error().to_string();
    EXPECT_EQ(*cancelled, "Order " + id + " cancelled");
  }
}

TEST_F(IbkrHandleTest, InvalidOrderIdTextsSendNothing) {
  const long before = sim_->seq();
  // 2147483648 is one above the largest signed 32-bit value, and the space in " 7" is refused
  // rather than skipped. The error repeats the text exactly as it was given.
  for (const std::string text : {"12a", "", "1.5", "2147483648", " 7"}) {
    auto cancelled = handle_->cancel_order("", text);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().to_string(), "config error: Invalid order ID: " + text);
  }
  EXPECT_TRUE(sim_->records("CANCEL_ORDER", before + 1).empty());
}

TEST_F(IbkrHandleTest, SearchGivesEveryMatchInReplyOrderWithThePrimaryExchange) {
  auto found = handle_->search_symbol("AAP");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_FALSE(found->empty());
  const SymbolSuggest& aapl = found->front();
  EXPECT_EQ(aapl.id, "265598");
  EXPECT_EQ(aapl.symbol, "AAPL");
  EXPECT_EQ(aapl.type, "Stock");
  EXPECT_EQ(aapl.exchange, "NASDAQ");
  EXPECT_EQ(aapl.description, "APPLE INC");
  EXPECT_FALSE(aapl.tick_size.has_value());

  // No match is a success with an empty list, unlike get_instrument_info, which fails for an
  // unknown symbol.
  auto none = handle_->search_symbol("QQQQZZZZ");
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->empty());
}

TEST_F(IbkrHandleTest, InstrumentDetailsOfTheFirstContract) {
  auto aapl = handle_->get_instrument_info("AAPL");
  ASSERT_TRUE(aapl.has_value()) << aapl.error().to_string();
  EXPECT_EQ(aapl->id, "265598");
  EXPECT_EQ(aapl->symbol, "AAPL");
  EXPECT_EQ(aapl->description, "APPLE INC");
  EXPECT_EQ(aapl->type, "Stock");
  EXPECT_EQ(aapl->currency, "USD");
  EXPECT_EQ(aapl->priceIncrement, 0.01);
  EXPECT_FALSE(aapl->multiplier.has_value()) << "an empty multiplier";
  // The size rules of the contract details: fractions of a share in steps of 0.0001.
  EXPECT_EQ(aapl->quantityIncrement, 0.0001);
  EXPECT_EQ(aapl->minimumQuantity, 0.0001);
  // One check for eight optional fields: it fails as soon as any of them holds a value.
  EXPECT_FALSE(aapl->subtype || aapl->pipsSize || aapl->lotSize || aapl->currencyPrecision ||
               aapl->precision || aapl->quantityPrecision || aapl->open || aapl->additionalFields);

  auto noname = handle_->get_instrument_info("NONAME");
  ASSERT_TRUE(noname.has_value()) << noname.error().to_string();
  EXPECT_EQ(noname->description, "");

  auto multi = handle_->get_instrument_info("MULTI");
  ASSERT_TRUE(multi.has_value()) << multi.error().to_string();
  EXPECT_EQ(multi->multiplier, 100.0);

  auto zero_tick = handle_->get_instrument_info("ZEROTICK");
  ASSERT_TRUE(zero_tick.has_value()) << zero_tick.error().to_string();
  // A zero tick is reported as no increment instead of 0, so a caller must test for a value before
  // rounding prices with it.
  EXPECT_FALSE(zero_tick->priceIncrement.has_value());

  auto unknown = handle_->get_instrument_info("NOSUCHSYM");
  ASSERT_FALSE(unknown.has_value());
  // The prefix is fixed by the handle; the text after it is not compared.
  EXPECT_TRUE(unknown.error().to_string().starts_with("config error: Contract details failed: "))
      << unknown.error().to_string();
}

TEST_F(IbkrHandleTest, PositionsOfTheAccountAndOrdersOfAll) {
  auto positions = handle_->get_positions();
  ASSERT_TRUE(positions.has_value());
  std::vector<std::string> symbols;
  // The "?" keeps an entry without a symbol in the list, so it shows up as a mismatch instead of
  // going unnoticed.
  for (const auto& p : *positions) symbols.push_back(p.symbol.value_or("?"));
  EXPECT_EQ(symbols, (std::vector<std::string>{"AAPL", "MSFT", "SPY"}));

  auto orders = handle_->get_orders();
  ASSERT_TRUE(orders.has_value());
  std::vector<std::string> accounts;
  for (const auto& o : *orders) accounts.push_back(o.account.value_or("?"));
  // The handle is on another account here, as the positions above show, so finding an order of
  // U7654321 proves that get_orders does not filter.
  EXPECT_NE(std::find(accounts.begin(), accounts.end(), "U7654321"), accounts.end())
      << "not filtered by account";
  EXPECT_EQ(handle_->close_position("whatever", "AAPL").error().to_string(),
            "config error: Use close_symbol_position for AAPL instead");
}

TEST_F(IbkrHandleTest, DisconnectTwiceClosesTheConnectionAndEndsEveryOperation) {
  const long before = sim_->seq();
  test::LogCapture logged;
  handle_->disconnect();
  handle_->disconnect();
  // The second call sets the flag again and then finds no client, so disconnect may be repeated
  // without an error.
  EXPECT_EQ(logged.stop(),
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client dropped, subscriptions will unblock\n"
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client already gone\n");
  EXPECT_TRUE(handle_->shutdown_flag()->load());
  // The unstarted streamer still holds its subscriptions, not the connection.
  EXPECT_TRUE(sim_->wait_event("closed", 1, 10, before + 1));
  // The order and the id are valid on purpose: those checks run before the client is looked up,
  // and a bad value would bring back their error instead.
  for (auto error :
       {handle_->search_symbol("A").error(), handle_->get_instrument_info("A").error(),
        handle_->get_positions().error(), handle_->get_orders().error(),
        handle_->submit_order(test::ticket_of("A", "BUY", 1, "MARKET", {}, {}, "DAY"), Precheck::Done)
            .error(),
        handle_->cancel_order("", "1").error()}) {
    EXPECT_EQ(error.to_string(), "config error: IBKR client disconnected");
  }
}

}  // namespace
}  // namespace tollvane::ibkr
