// The broker-neutral parts of the trading commands: argument checks, close sizes and the
// instrument's steps.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/argument_checks.hpp"
#include "commands/instrument_rules.hpp"
#include "commands/order_building.hpp"

namespace tollvane::cli {
namespace {

// Only plain decimal text passes, with an exponent allowed. strtod would accept " 1", "+1" and
// "0x10", and would read "12abc" as 12, so the whole text has to be judged. "1e400" is too large
// for a double and is refused like "inf".
TEST(TradingArguments, NumbersMustBePositiveAndFinite) {
  for (const char* text :
       {"nan", "NaN", "inf", "-inf", "-5", "0", "1e400", "", "12abc", " 1", "1 ", "0x10", "+1"}) {
    EXPECT_FALSE(parse_positive_number("QTY", text)) << '"' << text << '"';
  }
  EXPECT_EQ(parse_positive_number("QTY", "12"), 12.0);
  EXPECT_EQ(parse_positive_number("QTY", "0.5"), 0.5);
  EXPECT_EQ(parse_positive_number("QTY", "1e3"), 1000.0);
}

// Both bounds are inclusive: 1e-8 and 1e9 pass, while 1e-9 and 1000000001 are refused. "1e-320" is
// positive and finite, so it is the range that stops it.
TEST(TradingArguments, AmountsMustBeInRange) {
  for (const char* text : {"1e-320", "0.000000001", "1e30", "1000000001", "1e10"}) {
    auto refused = parse_amount("QTY", text);
    ASSERT_FALSE(refused) << text;
    // The message writes the bounds in plain decimals, not as 1e-08 and 1e+09.
    EXPECT_NE(refused.error().find("must be from 0.00000001 to 1000000000"), std::string::npos)
        << refused.error();
  }
  EXPECT_EQ(parse_amount("QTY", "0.00000001"), 1e-8);
  EXPECT_EQ(parse_amount("QTY", "1e9"), 1e9);
}

// Signs, exponents and fractions are refused even where the value would be whole, as with "1e3"
// and "1.0". A number too long for 64 bits gets the same range message as 1001, which is just one
// above the limit. Leading zeros are allowed.
TEST(TradingArguments, WholeNumbersAreDecimalDigitsInRange) {
  for (const char* text : {"0", "-1", "+1", "0x10", "1e3", "1.0", "", " 1", "99999999999999999999", "1001"}) {
    auto refused = parse_whole_number("--count", text, 1, 1000);
    ASSERT_FALSE(refused) << text;
    EXPECT_NE(refused.error().find("must be a whole number from 1 to 1000"), std::string::npos)
        << refused.error();
  }
  EXPECT_EQ(parse_whole_number("--count", "1000", 1, 1000), 1000);
  EXPECT_EQ(parse_whole_number("--count", "007", 1, 1000), 7);
}

// The bytes C2 9B are the UTF-8 form of U+009B, a C1 control that some terminals take as the start
// of an escape sequence. FF never occurs in UTF-8, and a lone C3 is a lead byte without its
// continuation. C3 A9 is an ordinary accented letter and passes, so bytes above 7F are not refused
// as such.
TEST(TradingArguments, SymbolsAreUtf8WithoutC0OrC1Controls) {
  for (const char* text : {"AA\xC2\x9BPL", "AA\x7F", "A\nB", "A\tB", "AA\xFFPL", "\xC3"}) {
    auto refused = check_symbol("SYMBOL", text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().find('\x1b'), std::string::npos);
    EXPECT_EQ(refused.error().find("\xC2\x9B"), std::string::npos) << "the C1 control itself is escaped";
  }
  EXPECT_EQ(check_symbol("SYMBOL", "caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(check_symbol("SYMBOL", "BRK.B"), "BRK.B");
}

// Unlike parse_whole_number, this check accepts a sign in front: "-5" and "+7" are valid ids.
// 2147483647 is the largest one allowed.
TEST(TradingArguments, IbOrderIdsAreSigned32BitNumbers) {
  for (const char* text : {"abc", "12abc", "", "2147483648", "0x10", "1.0", " 1"})
    EXPECT_FALSE(check_ib_order_id("ORDER_ID", text)) << text;
  for (const char* text : {"1", "2147483647", "-5", "+7"})
    EXPECT_TRUE(check_ib_order_id("ORDER_ID", text)) << text;
}

TEST(TradingArguments, ErrorsNameTheArgumentAndEscapeControlCharacters) {
  // Printed raw, ESC [2J would clear the user's terminal, so the message may carry the refused
  // text only in escaped form.
  auto refused = check_symbol("SYMBOL", "AA\x1b[2J");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("SYMBOL"), std::string::npos);
  EXPECT_EQ(refused.error().find('\x1b'), std::string::npos);
}

// The order type follows from which prices are given: limit and stop together make STOP_LIMIT, a
// limit alone LIMIT, a stop alone STOP_MARKET and neither MARKET. The time in force is accepted in
// lower case and stored in upper case, and an unset wait becomes the default.
TEST(TradingArguments, OrderTypeAndTimeInForce) {
  OrderArguments args;
  args.symbol = "AAPL";
  args.quantity = "10";
  args.limit = "101.5";
  args.stop = "100";
  args.tif = "gtc";
  auto checked = check_order_arguments("BUY", args);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->ticket.order_type, "STOP_LIMIT");
  EXPECT_EQ(checked->ticket.time_in_force, "GTC");
  EXPECT_EQ(checked->wait, kDefaultAckWait);

  args.tif = "ioc";
  EXPECT_FALSE(check_order_arguments("BUY", args));  // a stop order cannot be IOC
  // The same arguments pass once the stop is gone, so it was the pairing of a stop with IOC that
  // was refused.
  args.stop.reset();
  auto limit = check_order_arguments("SELL", args);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->ticket.order_type, "LIMIT");
  EXPECT_EQ(order_type_for(false, true), "STOP_MARKET");
  EXPECT_EQ(order_type_for(false, false), "MARKET");
}

// The result is a size without a sign: -20 held gives 20. Half of 101 is 50.5 and becomes 50; half
// of 1 would round to 0 and is raised to 1; for 0.5 held, that raise would exceed the position, so
// 0.5 is the answer. Asking for 11 of 10 is refused, not cut down to 10, and an empty position has
// nothing to close.
TEST(CloseSize, WholeHalfAndQuantity) {
  const CloseSize whole{};
  const CloseSize half{.kind = CloseSize::Kind::Half, .quantity = 0};
  EXPECT_EQ(close_quantity(100, whole), 100);
  EXPECT_EQ(close_quantity(-20, whole), 20);
  EXPECT_EQ(close_quantity(101, half), 50);   // rounded down
  EXPECT_EQ(close_quantity(1, half), 1);      // at least one
  EXPECT_EQ(close_quantity(0.5, half), 0.5);  // never more than held
  EXPECT_EQ(close_quantity(10, CloseSize{.kind = CloseSize::Kind::Quantity, .quantity = 4}), 4);
  EXPECT_FALSE(close_quantity(10, CloseSize{.kind = CloseSize::Kind::Quantity, .quantity = 11}));
  EXPECT_FALSE(close_quantity(0, whole));
}

// A short position of -20 is closed by buying 20, at market since no price is given. Half of the 7
// held long is 3.5, rounded down to a sale of 3 at the given limit.
TEST(CloseSize, TheClosingOrderIsOnTheOppositeSide) {
  Position short_position;
  short_position.quantity = -20;
  auto ticket = close_ticket(short_position, "MSFT", CloseSize{}, std::nullopt);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->side, "BUY");
  EXPECT_EQ(ticket->quantity, 20);
  EXPECT_EQ(ticket->order_type, "MARKET");
  EXPECT_EQ(ticket->position_effect, "CLOSING");
  Position long_position;
  long_position.quantity = 7;
  auto limited =
      close_ticket(long_position, "AAPL", CloseSize{.kind = CloseSize::Kind::Half, .quantity = 0}, 150.0);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->side, "SELL");
  EXPECT_EQ(limited->quantity, 3);
  EXPECT_EQ(limited->order_type, "LIMIT");
}

// ---- the instrument's steps ---------------------------------------------------------------

struct GridCase {
  const char* text;
  // The tick size in the price test, the quantity step in the quantity test.
  double step;
  const char* error;  // empty: fits
};

// Judged on the decimal text: 0.3 is three ticks of 0.1 although 0.3 / 0.1 is 2.9999999999999996
// in binary, and no digit beyond the tick passes as "close enough".
TEST(InstrumentRules, PricesMustLieOnTheTickGrid) {
  // A refused price comes with its neighbours on the grid: 60 with a tick of 25 lies between 50
  // and 75. For 0.004 the lower neighbour would be 0, which is no valid price, so only 0.01 is
  // offered. Numbers in the messages use their shortest form, so 10.10 reads 10.1 and the tick
  // 0.00001 reads 1e-05.
  const GridCase cases[] = {
      {"189.12", 0.01, ""},
      {"189.1200000", 0.01, ""},
      {"1.8913e2", 0.01, ""},
      {"0.3", 0.1, ""},
      {"50", 25, ""},
      {"1.00001", 0.00001, ""},
      {"189.123456789", 0.01,
       "limit 189.123456789 is not a multiple of the tick size 0.01 for AAPL; nearest valid prices: 189.12 "
       "or 189.13"},
      {"189.120000001", 0.01,
       "limit 189.120000001 is not a multiple of the tick size 0.01 for AAPL; nearest valid prices: 189.12 "
       "or 189.13"},
      {"10.07", 0.05,
       "limit 10.07 is not a multiple of the tick size 0.05 for AAPL; nearest valid prices: 10.05 or 10.1"},
      {"60", 25, "limit 60 is not a multiple of the tick size 25 for AAPL; nearest valid prices: 50 or 75"},
      {"1.000001", 0.00001,
       "limit 1.000001 is not a multiple of the tick size 1e-05 for AAPL; nearest valid prices: 1 or "
       "1.00001"},
      {"0.004", 0.01,
       "limit 0.004 is not a multiple of the tick size 0.01 for AAPL; nearest valid price: 0.01"},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.text);
    const InstrumentSteps steps{
        .symbol = "AAPL", .tick = c.step, .quantity_step = {}, .minimum_quantity = {}};
    auto fits = check_price_on_tick("limit", c.text, steps);
    // A fit is turned into empty text, so one comparison covers accepted and refused cases.
    EXPECT_EQ(fits ? std::string() : fits.error(), c.error);
  }
  // No tick stated: nothing to hold the price to.
  EXPECT_TRUE(check_price_on_tick(
      "limit", "189.123456789",
      InstrumentSteps{.symbol = "AAPL", .tick = {}, .quantity_step = {}, .minimum_quantity = {}}));
}

// As with prices, a lower neighbour of 0 is left out: 0.0001 with a step of 1 is offered only 1.
TEST(InstrumentRules, QuantitiesMustBeWholeStepsAndAtLeastTheMinimum) {
  const GridCase cases[] = {
      {"3", 1, ""},
      {"1.5", 1,
       "quantity 1.5 is not a multiple of the quantity step 1 for AAPL; nearest valid quantities: 1 or 2"},
      {"0.0001", 1,
       "quantity 0.0001 is not a multiple of the quantity step 1 for AAPL; nearest valid quantity: 1"},
      {"1.5", 0.0001, ""},
      {"0.00005", 0.0001,
       "quantity 0.00005 is not a multiple of the quantity step 0.0001 for AAPL; nearest valid quantity: "
       "0.0001"},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.text);
    const InstrumentSteps steps{
        .symbol = "AAPL", .tick = {}, .quantity_step = c.step, .minimum_quantity = {}};
    auto fits = check_quantity_step(c.text, steps);
    EXPECT_EQ(fits ? std::string() : fits.error(), c.error);
  }
  // 0.5 is exactly 5000 steps of 0.0001, so only the minimum can refuse it. The minimum itself is
  // allowed.
  const InstrumentSteps fractional{
      .symbol = "AAPL", .tick = {}, .quantity_step = 0.0001, .minimum_quantity = 1.0};
  auto below = check_quantity_step("0.5", fractional);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), "quantity 0.5 is below the minimum size 1 for AAPL");
  EXPECT_TRUE(check_quantity_step("1", fractional));
}

TEST(InstrumentRules, StepsComeFromTheInstrumentRecord) {
  Instrument dx;
  dx.symbol = "AAPL";
  dx.priceIncrement = 0.01;
  dx.lotSize = 1.0;  // no quantityIncrement: the lot size is the step
  const InstrumentSteps steps = steps_of(dx);
  EXPECT_EQ(steps.tick, 0.01);
  EXPECT_EQ(steps.quantity_step, 1.0);
  // A ticket's amounts are checked by their shortest text: what the platform receives.
  const OrderTicket ticket = build_ticket("BUY", "AAPL", 2, 189.125, std::nullopt, "DAY");
  auto fits = check_order_amounts(amounts_of(ticket), steps);
  // The quantity 2 is two whole steps of 1, so the refusal comes from the limit price alone.
  ASSERT_FALSE(fits);
  EXPECT_EQ(fits.error(),
            "limit 189.125 is not a multiple of the tick size 0.01 for AAPL; nearest valid prices: 189.12 or "
            "189.13");
}

}  // namespace
}  // namespace tollvane::cli
