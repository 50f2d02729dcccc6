// What a hotkey sends: the order each rule gives from the quote and the position, and every
// reason it sends nothing.

#include <curses.h>
#include <gtest/gtest.h>

#include "tui/feed.hpp"
#include "tui/order_rules.hpp"
#include "tui/ticket.hpp"

namespace tollvane::cli::tui {
namespace {

using std::chrono::milliseconds;

// The closing actions take their size from the position, so their cases leave quantity and offset
// at 0.
Hotkey key(HotkeyAction action, double quantity = 0, double offset = 0) {
  return Hotkey{KeyChord{}, action, quantity, offset, "test"};
}

// A positive quantity is a long position, a negative one a short. Passing nullptr as the code
// leaves positionKey unset, for the refusal to close a position that cannot be named to the
// platform.
Position position(const char* symbol, double quantity, const char* code = "P-1") {
  Position p;
  p.symbol = symbol;
  p.quantity = quantity;
  if (code != nullptr) p.positionKey = PositionKey{std::nullopt, std::string(code)};
  return p;
}

// Bid, ask and the quote's age. 800 ms counts as fresh; the refusals below include a quote of 5001
// ms that is too old.
const MarketView kFresh{100.10, 100.20, milliseconds(800)};

// A buy is priced from the ask: 100.20 + 0.05 = 100.25.
TEST(HotkeyOrder, LimitBuyAtTheAskPlusTheOffset) {
  auto order = hotkey_order(key(HotkeyAction::LimitBuy, 2, 0.05), "AAPL", kFresh, std::nullopt,
                            rules_of(BrokerType::DxTrade));
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(order->side, "BUY");
  EXPECT_EQ(order->order_type, "LIMIT");
  EXPECT_DOUBLE_EQ(order->quantity, 2);
  EXPECT_DOUBLE_EQ(*order->limit_price, 100.25);
  EXPECT_EQ(order->time_in_force, "DAY");
  EXPECT_EQ(order->describe(), "BUY 2 AAPL LIMIT 100.25 DAY");
}

// A sell is priced from the bid: 100.10 - 0.05 = 100.05. No position is held, so the order must
// not be marked as closing one.
TEST(HotkeyOrder, LimitSellAtTheBidMinusTheOffset) {
  auto order = hotkey_order(key(HotkeyAction::LimitSell, 1, 0.05), "AAPL", kFresh, std::nullopt,
                            rules_of(BrokerType::Ibkr));
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(order->side, "SELL");
  EXPECT_DOUBLE_EQ(*order->limit_price, 100.05);
  EXPECT_FALSE(order->position_effect);
}

// The sign of held decides the side of the expected order: a long is sold, a short bought back.
struct CloseCase {
  double held;
  BrokerType broker;
  HotkeyAction action;
  OrderIntent expected;
};

class ClosesPosition : public testing::TestWithParam<CloseCase> {};

TEST_P(ClosesPosition, OppositeSideRightSize) {
  const CloseCase& c = GetParam();
  auto order = hotkey_order(key(c.action), "AAPL", kFresh, position("AAPL", c.held), rules_of(c.broker));
  ASSERT_TRUE(order) << order.error();
  // Compares the whole intent, so a field set by mistake, such as a position effect on an IB
  // order, fails the case as well.
  EXPECT_EQ(*order, c.expected) << order->describe();
}

// Builds an expected intent. Time in force is not a parameter and keeps OrderIntent's default, so
// the rules have to leave the same value there.
OrderIntent intent(const char* side, double quantity, const char* type, std::optional<double> limit,
                   std::optional<std::string> effect = std::nullopt,
                   std::optional<std::string> code = std::nullopt) {
  OrderIntent o;
  o.symbol = "AAPL";
  o.side = side;
  o.quantity = quantity;
  o.order_type = type;
  o.limit_price = limit;
  o.position_effect = std::move(effect);
  o.close_position_code = std::move(code);
  return o;
}

// Halves worked out: 7 gives 3.5 and so 3; 1 gives 0.5, rounded down to 0 and raised to 1; 0.5 is
// raised to 1 as well, then cut back to the 0.5 held; -9 gives 4 to buy. The DXtrade close has an
// empty order type because it names the position by its code.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClosesPosition,
    testing::Values(
        // Half, rounded down, at least one, never more than held; a long sells at the bid.
        CloseCase{10, BrokerType::DxTrade, HotkeyAction::CloseHalf,
                  intent("SELL", 5, "LIMIT", 100.10, "CLOSING")},
        CloseCase{7, BrokerType::DxTrade, HotkeyAction::CloseHalf,
                  intent("SELL", 3, "LIMIT", 100.10, "CLOSING")},
        CloseCase{1, BrokerType::Ibkr, HotkeyAction::CloseHalf, intent("SELL", 1, "LIMIT", 100.10)},
        CloseCase{0.5, BrokerType::Ibkr, HotkeyAction::CloseHalf, intent("SELL", 0.5, "LIMIT", 100.10)},
        // A short buys back at the ask.
        CloseCase{-9, BrokerType::Ibkr, HotkeyAction::CloseHalf, intent("BUY", 4, "LIMIT", 100.20)},
        // The whole position: the platform's own close on DXtrade, an opposite market order on IB.
        CloseCase{10, BrokerType::DxTrade, HotkeyAction::ClosePosition,
                  intent("SELL", 10, "", std::nullopt, std::nullopt, "P-1")},
        CloseCase{-3, BrokerType::Ibkr, HotkeyAction::ClosePosition,
                  intent("BUY", 3, "MARKET", std::nullopt)}));

TEST(HotkeyOrder, SendsNothingWithoutAFreshQuoteOrAPosition) {
  struct Refusal {
    HotkeyAction action;
    const char* symbol;
    MarketView market;
    std::optional<Position> held;
    const char* reason;
  };
  // The "not a positive price" row relies on the 0.05 offset given to each hotkey below: 0.02 -
  // 0.05 = -0.03. The last row holds a position but has no code, which the DXtrade close needs.
  const Refusal refusals[] = {
      {HotkeyAction::LimitBuy, "", kFresh, std::nullopt, "no symbol"},
      {HotkeyAction::LimitBuy, "AAPL", {100.1, 100.2, std::nullopt}, std::nullopt, "no quote"},
      {HotkeyAction::LimitBuy, "AAPL", {100.1, 100.2, milliseconds(5'001)}, std::nullopt, "5 s old"},
      {HotkeyAction::LimitBuy, "AAPL", {100.1, std::nullopt, milliseconds(10)}, std::nullopt, "no ask"},
      {HotkeyAction::LimitSell, "AAPL", {std::nullopt, 100.2, milliseconds(10)}, std::nullopt, "no bid"},
      {HotkeyAction::LimitSell, "AAPL", {0.02, 0.03, milliseconds(10)}, std::nullopt, "not a positive price"},
      {HotkeyAction::CloseHalf, "AAPL", kFresh, std::nullopt, "no open position"},
      {HotkeyAction::CloseHalf, "AAPL", kFresh, position("AAPL", 0), "no open position"},
      {HotkeyAction::ClosePosition, "AAPL", kFresh, position("AAPL", 5, nullptr), "no code"},
  };
  for (const Refusal& r : refusals) {
    Hotkey hotkey = key(r.action, 1, 0.05);
    auto order = hotkey_order(hotkey, r.symbol, r.market, r.held, rules_of(BrokerType::DxTrade));
    ASSERT_FALSE(order) << r.reason << ": sent " << order->describe();
    // Only part of the message is matched, so its wording can change around the reason.
    EXPECT_NE(order.error().find(r.reason), std::string::npos) << order.error();
  }
}

// The flags are connected, live account and live trading allowed, in that order. The result is the
// reason for refusing, and is empty when trading may go on; a paper account needs no permission.
TEST(TradeGate, RefusesWhenDisconnectedOrOnALiveAccountNotAllowed) {
  EXPECT_EQ(trade_refusal({false, false, false}), "not connected");
  EXPECT_TRUE(trade_refusal({true, true, false}).has_value());
  EXPECT_FALSE(trade_refusal({true, true, true}).has_value());
  EXPECT_FALSE(trade_refusal({true, false, false}).has_value());
}

// The delay is 1 s doubled for each further attempt, times the jitter factor: attempt 5 gives 16
// s, and attempt 6 would give 32 s but stops at 30 s. The ceiling applies after the jitter too, as
// 30 s * 1.2 would be 36 s. Attempt 60 checks that the doubling does not overflow on the way.
TEST(Backoff, DoublesFromOneSecondToThirtyWithJitter) {
  EXPECT_EQ(backoff_delay(1, 1.0), milliseconds(1'000));
  EXPECT_EQ(backoff_delay(2, 1.0), milliseconds(2'000));
  EXPECT_EQ(backoff_delay(5, 1.0), milliseconds(16'000));
  EXPECT_EQ(backoff_delay(6, 1.0), milliseconds(30'000));
  EXPECT_EQ(backoff_delay(60, 1.0), milliseconds(30'000));
  EXPECT_EQ(backoff_delay(1, 0.8), milliseconds(800));
  EXPECT_EQ(backoff_delay(6, 1.2), milliseconds(30'000));  // never above the ceiling
}

TEST(Ticket, BuildsTheOrderAndRefusesBadNumbers) {
  // The price prefilled from the quote is rounded to cents, so 100.204 is described as 100.2.
  Ticket ticket("AAPL", "BUY", 100.204);
  auto order = ticket.order();
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(order->describe(), "BUY 1 AAPL LIMIT 100.2 DAY");

  // The whole text must be a plain decimal above zero: "12abc" is not read as 12, and exponents,
  // nan and inf are refused although the standard parsers can take them.
  for (const char* text : {"", "0", "-1", "1e3", "nan", "inf", "1.2.3", "12abc"}) {
    EXPECT_FALSE(parse_positive_number(text)) << text;
  }
  EXPECT_EQ(parse_positive_number("0.5"), 0.5);

  // Quantity field: erase and type 25, Enter reviews, Enter again sends.
  Ticket typed("MSFT", "SELL", 50.0);
  // 127 is the erase key. It removes the prefilled 1; without it the digits would make 125.
  typed.press(KeyChord{false, 127, false});
  typed.press(KeyChord{false, '2', false});
  typed.press(KeyChord{false, '5', false});
  EXPECT_EQ(typed.press(KeyChord{false, '\n', false}), Ticket::Outcome::Review);
  EXPECT_EQ(typed.stage(), Ticket::Stage::Review);
  // The second Enter sends only once an answer for this same order is in; without this call it
  // would give Stay.
  typed.set_check(*typed.order(), {"Broker check:  accepted"}, false);
  EXPECT_EQ(typed.press(KeyChord{false, '\n', false}), Ticket::Outcome::Send);
  EXPECT_EQ(typed.order()->describe(), "SELL 25 MSFT LIMIT 50 DAY");
  EXPECT_EQ(typed.press(KeyChord{false, 27, false}), Ticket::Outcome::Stay);  // back to editing
  EXPECT_EQ(typed.press(KeyChord{false, 27, false}), Ticket::Outcome::Leave);

  Ticket empty("MSFT", "BUY", std::nullopt);  // no quote: no limit prefilled
  // Enter on an incomplete form does not reach the review: the ticket stays in editing and
  // problem() names the field at fault.
  empty.press(KeyChord{false, '\n', false});
  EXPECT_EQ(empty.stage(), Ticket::Stage::Editing);
  EXPECT_NE(empty.problem().find("limit price"), std::string::npos);
}

KeyChord typed_key(int code) {
  return KeyChord{false, code, false};
}
// The flag keeps curses codes apart from characters, whose code points can have the same numbers.
KeyChord function_key(int code) {
  return KeyChord{true, code, false};
}

// Nothing is sent before the broker's check of the very order on the form has answered;
// an answer for an earlier form (the user went back and changed it) is not taken.
TEST(Ticket, SendsOnlyAfterTheCheckOfTheOrderShown) {
  Ticket ticket("AAPL", "BUY", 189.54);
  ASSERT_EQ(ticket.press(typed_key('\n')), Ticket::Outcome::Review);
  // A copy of the order for quantity 1, kept so that its answer can be delivered after the form
  // has changed.
  const OrderIntent first = *ticket.order();
  EXPECT_FALSE(ticket.check_lines());
  EXPECT_EQ(ticket.press(typed_key('\n')), Ticket::Outcome::Stay);
  EXPECT_EQ(ticket.problem(), "waiting for the broker's check");

  ticket.press(typed_key(27));  // back: quantity 15
  // Typed after the prefilled 1, so the quantity becomes 15.
  ticket.press(typed_key('5'));
  ASSERT_EQ(ticket.press(typed_key('\n')), Ticket::Outcome::Review);
  // set_check compares the order it is given with the one on the form. This one is for 1 and the
  // form says 15, so the answer is dropped and the ticket goes on waiting.
  ticket.set_check(first, {"Broker check:  accepted"}, false);  // the answer for 1, late
  EXPECT_FALSE(ticket.check_lines());
  EXPECT_EQ(ticket.press(typed_key('\n')), Ticket::Outcome::Stay);

  ticket.set_check(*ticket.order(), {"Broker check:  REFUSED: Insufficient buying power"}, true);
  ASSERT_TRUE(ticket.check_lines());
  EXPECT_TRUE(ticket.check_refused());
  // A refusal counts as an answer: it is shown, but Enter still sends.
  EXPECT_EQ(ticket.press(typed_key('\n')), Ticket::Outcome::Send);
  EXPECT_EQ(ticket.order()->describe(), "BUY 15 AAPL LIMIT 189.54 DAY");
}

struct TypeCase {
  // Right steps from LIMIT to STOP_MARKET, STOP_LIMIT and MARKET, in that order.
  int presses;  // Right presses on the type field from LIMIT
  const char* type;
  const char* limit;  // typed into the fields that count
  const char* stop;
  const char* described;  // or the problem
};

class TicketTypes : public testing::TestWithParam<TypeCase> {};

TEST_P(TicketTypes, EachTypeTakesItsPrices) {
  const TypeCase& c = GetParam();
  // Made without a quote, so the limit field starts empty and the typed digits are the whole
  // price.
  Ticket ticket("AAPL", "SELL", std::nullopt);
  ticket.press(function_key(KEY_DOWN));  // the type
  for (int i = 0; i < c.presses; ++i) ticket.press(function_key(KEY_RIGHT));
  EXPECT_EQ(ticket.order_type(), c.type);
  // The limit field is stepped through for the types that do not use it too, which keeps the key
  // sequence the same in every case.
  ticket.press(function_key(KEY_DOWN));  // the limit
  for (const char* k = c.limit; *k != 0; ++k) ticket.press(typed_key(*k));
  ticket.press(function_key(KEY_DOWN));  // the stop
  for (const char* k = c.stop; *k != 0; ++k) ticket.press(typed_key(*k));
  auto order = ticket.order();
  // One column serves both outcomes: the order's description when the form is valid, the error
  // text when it is not.
  EXPECT_EQ(order ? order->describe() : order.error(), c.described);
}

// A price the type does not use is ignored: LIMIT drops the stop of 179, and STOP_MARKET with only
// a limit of 180 still reports the missing stop.
INSTANTIATE_TEST_SUITE_P(
    Ticket, TicketTypes,
    testing::Values(TypeCase{3, "MARKET", "", "", "SELL 1 AAPL MARKET DAY"},
                    TypeCase{0, "LIMIT", "180.5", "179", "SELL 1 AAPL LIMIT 180.5 DAY"},
                    TypeCase{1, "STOP_MARKET", "", "179", "SELL 1 AAPL STOP_MARKET STOP 179 DAY"},
                    TypeCase{1, "STOP_MARKET", "180", "", "stop price must be a positive number"},
                    TypeCase{2, "STOP_LIMIT", "178.5", "179", "SELL 1 AAPL STOP_LIMIT 178.5 STOP 179 DAY"},
                    TypeCase{2, "STOP_LIMIT", "", "179", "limit price must be a positive number"}));

// Builds an order in either of the shapes the rules must read: the symbol and an unsigned quantity
// in a leg, or both on the order itself with a sell's quantity negative.
Order working(const char* id, const char* side, double quantity, const char* symbol, bool legs = true) {
  Order order;
  order.orderId = id;
  order.side = side;
  order.type = "LIMIT";
  order.status = "WORKING";
  order.limitPrice = 189.5;
  if (legs) {
    OrderLeg leg;
    leg.instrument = symbol;
    leg.quantity = quantity;
    leg.price = 189.5;
    order.legs = std::vector<OrderLeg>{leg};
  } else {
    order.instrument = symbol;
    // One side is made a std::string so that the text is compared; two const char* would compare
    // addresses.
    order.quantity = side == std::string("SELL") ? -quantity : quantity;  // DXtrade signs it
  }
  return order;
}

// Closing a whole position cancels the orders that would close it: the opposite side, the
// same symbol; the orders that add to it and those of other symbols stay.
TEST(ClosingOrders, TheOppositeSideOfTheSameSymbol) {
  const Order sell = working("900012", "SELL", 2, "AAPL");
  const Order buy = working("900013", "BUY", 5, "AAPL");
  const Order other = working("900014", "SELL", 1, "MSFT");
  const Order without_legs = working("900015", "SELL", 3, "AAPL", false);
  // Holds pointers to the orders above. closing_orders hands back pointers from this list, so the
  // checks compare which orders were chosen, in list order.
  const std::vector<const Order*> all = {&sell, &buy, &other, &without_legs};
  // A long of 4 is closed by sells, and both order shapes are found. Size plays no part: the sells
  // for 2 and 3 are taken though together they exceed 4.
  EXPECT_EQ(closing_orders(all, "AAPL", 4), (std::vector<const Order*>{&sell, &without_legs}));
  EXPECT_EQ(closing_orders(all, "AAPL", -4), (std::vector<const Order*>{&buy}));
  // A quantity of 0 has no opposite side, so no order is chosen.
  EXPECT_TRUE(closing_orders(all, "AAPL", 0).empty());
  // The order holds -3; the summary drops the sign because the side already says SELL.
  EXPECT_EQ(order_summary(without_legs), "900015 SELL 3 AAPL LIMIT 189.5");
  EXPECT_EQ(order_summary(buy), "900013 BUY 5 AAPL LIMIT 189.5");
}

}  // namespace
}  // namespace tollvane::cli::tui
