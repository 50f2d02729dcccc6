// Outgoing messages beyond the reference vectors: the spelling of numbers, text that TWS
// cannot take, the layout of PLACE_ORDER and CANCEL_ORDER at every version of the range and
// the blocks that appear only for some orders, and the pacer's arithmetic.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tws/encode.hpp"
#include "tws/field_writer.hpp"
#include "tws/framing.hpp"
#include "tws/pacer.hpp"

namespace tollvane::tws {
namespace {

using Fields = std::vector<std::string>;

// The error text is evaluated only when the check fails. The fields are copied into strings
// because the views point into the payload, which is often a temporary of the caller's expression.
Fields fields_of(const Result<std::string>& payload) {
  EXPECT_TRUE(payload) << payload.error().message;
  if (!payload) return {};
  auto views = split_fields(*payload);
  return Fields(views->begin(), views->end());
}

TEST(TwsEncoder, DoublesAreSpelledLikeIbsOwnEncoder) {
  // The spelling is that of Python's repr, apart from infinity: the fewest digits that read back
  // to the same double, ".0" on whole numbers, and an exponent of at least two digits below 1e-4
  // and from 1e16 up. So 0.0001 stays plain while 0.00001 becomes "1e-05".
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {150.25, "150.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {1.5e20, "1.5e+20"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_double(value), text) << value;
}

// NaN becomes an unset quantity, and 1e20 is written out with all its zeros. One leading plus is
// accepted, but "+-2" is not: dropping the plus and parsing the rest would turn it into -2.
TEST(TwsEncoder, QuantitiesAreDecimalTextWithoutExponent) {
  EXPECT_EQ(Decimal::from_double(100).text(), "100");
  EXPECT_EQ(Decimal::from_double(3.5).text(), "3.5");
  EXPECT_EQ(Decimal::from_double(0.0001).text(), "0.0001");
  EXPECT_EQ(Decimal::from_double(1e20).text(), "100000000000000000000");
  EXPECT_FALSE(Decimal::from_double(std::numeric_limits<double>::quiet_NaN()).is_set());
  EXPECT_EQ(Decimal("1.5").to_double(), 1.5);
  EXPECT_EQ(Decimal("+2").to_double(), 2.0);
  EXPECT_FALSE(Decimal("+-2").to_double());
  EXPECT_FALSE(Decimal("lots").to_double());
}

TEST(TwsEncoder, TextThatTwsCannotTakeIsRefusedBeforeSending) {
  Order order;
  order.action = "BUY";
  order.total_quantity = Decimal("1");
  order.order_type = "MKT";
  // NUL ends a field on the wire, so the first symbol would split in two and shift every later
  // field. The second holds bytes outside ASCII. The error has to name the argument, as an order
  // carries many texts.
  for (const std::string& symbol : {std::string("AA\0PL", 5), std::string("\xc3\x84PFEL")}) {
    auto payload = encode_place_order(200, 1, stock_contract(symbol), order);
    ASSERT_FALSE(payload);
    EXPECT_NE(payload.error().message.find("the symbol"), std::string::npos) << payload.error().message;
  }
  EXPECT_TRUE(encode_req_matching_symbols(1, "tab\tand line\nfeed"));  // TWS takes these
  // 0x7f is a control character although it lies within ASCII, so a check for bytes above 127
  // would miss it.
  EXPECT_FALSE(encode_req_account_summary(1, "All", "NetLiquidation\x7f"));
}

TEST(TwsEncoder, PlaceOrderLengthFollowsTheGatesAtEveryVersion) {
  Order order;
  order.action = "BUY";
  order.total_quantity = Decimal("100");
  order.order_type = "MKT";
  // 187..189 carry two placeholders that 190 takes back; 189 adds includeOvernight, 192
  // manualOrderIndicator, 199 imbalanceOnly.
  const std::vector<std::pair<int, std::size_t>> lengths = {{187, 118}, {188, 118}, {189, 119}, {190, 117},
                                                            {191, 117}, {192, 118}, {195, 118}, {198, 118},
                                                            {199, 119}, {200, 119}};
  // Traced through the gates: 118 fields at 187, one more at 189 makes 119, two fewer at 190 makes
  // 117, and one more each at 192 and 199 makes 118 and 119. A gate set one version too early or
  // too late changes a length next to its boundary.
  for (const auto& [version, length] : lengths) {
    EXPECT_EQ(fields_of(encode_place_order(version, 1, stock_contract("AAPL"), order)).size(), length)
        << version;
  }
}

// 190 drops the last three fields, and 191 keeps that layout. At 192 the "1" behind the message id
// goes too, so the order id moves from index 2 to index 1.
TEST(TwsEncoder, CancelOrderLayoutAtEveryVersion) {
  EXPECT_EQ(fields_of(encode_cancel_order(189, 9, {})), (Fields{"4", "1", "9", "", "", "", "2147483647"}));
  EXPECT_EQ(fields_of(encode_cancel_order(190, 9, {})), (Fields{"4", "1", "9", ""}));
  EXPECT_EQ(fields_of(encode_cancel_order(191, 9, {})), (Fields{"4", "1", "9", ""}));
  EXPECT_EQ(fields_of(encode_cancel_order(192, 9, {})), (Fields{"4", "9", "", "", "2147483647"}));
}

// Positions at server version 200 of a plain order (see the reference table).
constexpr std::size_t kHidden = 34;
// These indexes hold only while no optional block stands before them: combo legs after `hidden`,
// for instance, push all later positions back.
constexpr std::size_t kDeltaNeutralAuxPrice = 65;
constexpr std::size_t kContinuousUpdate = 66;
constexpr std::size_t kConditionsCount = 89;

TEST(TwsEncoder, PlaceOrderInsertsTheConditionalBlocksWhereTheyBelong) {
  const Contract aapl = stock_contract("AAPL");
  Order base;
  base.action = "BUY";
  base.total_quantity = Decimal("100");
  base.order_type = "LMT";
  base.lmt_price = 10;
  // The yardstick for the cases below, each of which changes a copy of `base`, so a difference in
  // length or position comes from the block under test.
  const Fields plain = fields_of(encode_place_order(200, 1, aapl, base));

  // A delta-neutral order type brings 8 fields right after deltaNeutralAuxPrice.
  Order delta_neutral = base;
  delta_neutral.delta_neutral_order_type = "MKT";
  delta_neutral.delta_neutral_con_id = 12087792;
  const Fields with_dn = fields_of(encode_place_order(200, 1, aapl, delta_neutral));
  // The new fields take indexes 66 to 73, and what stood at 66 in the plain order moves to 74.
  ASSERT_EQ(with_dn.size(), plain.size() + 8);
  EXPECT_EQ(with_dn[kDeltaNeutralAuxPrice + 1], "12087792");
  EXPECT_EQ(with_dn[kContinuousUpdate + 8], plain[kContinuousUpdate]);

  // A combo contract brings its legs, leg prices and routing parameters after `hidden`.
  Contract combo = aapl;
  combo.sec_type = "BAG";
  combo.combo_legs.push_back({265598, 1, "BUY", "SMART", 0, 0, "", -1});
  Order combo_order = base;
  // An unset price still counts as an entry: it goes out as an empty text behind a count of 1.
  combo_order.order_combo_leg_prices = {UNSET_DOUBLE};
  const Fields with_legs = fields_of(encode_place_order(200, 1, combo, combo_order));
  // The 12 fields are the leg count, the eight fields of the leg, the count of leg prices, the one
  // empty price, and the count of routing parameters, which is 0.
  EXPECT_EQ(Fields(with_legs.begin() + kHidden + 1, with_legs.begin() + kHidden + 13),
            (Fields{"1", "265598", "1", "BUY", "SMART", "0", "0", "", "-1", "1", "", "0"}));

  // Conditions: type, conjunction and body, then the two condition flags.
  Order conditional = base;
  OrderCondition price;
  price.type = OrderCondition::Price;
  price.is_more = true;
  price.value = "150";
  price.con_id = 265598;
  price.exchange = "SMART";
  conditional.conditions = {price};
  conditional.conditions_cancel_order = true;
  const Fields with_conditions = fields_of(encode_place_order(200, 1, aapl, conditional));
  // The ten fields are the count, the type, the conjunction "a" left at its default, the six of
  // the price body and flags as far as the test set them or left them at 0, and last the "1" from
  // conditions_cancel_order.
  EXPECT_EQ(
      Fields(with_conditions.begin() + kConditionsCount, with_conditions.begin() + kConditionsCount + 10),
      (Fields{"1", "1", "a", "1", "150", "265598", "SMART", "0", "0", "1"}));

  // PEG BEST "up to mid" (an offset of +infinity) adds both mid offsets.
  Order peg_best = base;
  peg_best.order_type = "PEG BEST";
  peg_best.min_compete_size = 100;
  // Infinity is a value with a meaning here and is sent as text, unlike an unset double, which
  // goes out empty.
  peg_best.compete_against_best_offset = std::numeric_limits<double>::infinity();
  peg_best.mid_offset_at_whole = 0.01;
  const Fields with_peg = fields_of(encode_place_order(200, 1, aapl, peg_best));
  ASSERT_EQ(with_peg.size(), plain.size() + 4);
  // The block is counted from the end because five more fields follow it. The half offset was not
  // set and is therefore empty.
  EXPECT_EQ(Fields(with_peg.end() - 9, with_peg.end() - 5), (Fields{"100", "Infinity", "0.01", ""}));
}

TEST(TwsEncoder, SecurityTypesHaveNamesAndOthersShowTheirCode) {
  EXPECT_EQ(security_type_name("STK"), "Stock");
  EXPECT_EQ(security_type_name("CASH"), "ForexPair");
  EXPECT_EQ(security_type_name("BAG"), "Spread");
  EXPECT_EQ(security_type_name("IOPT"), "Other(\"IOPT\")");
}

TEST(TwsPacer, NoWindowEverHoldsMoreThanTheLimit) {
  using namespace std::chrono_literals;
  // The pacer is given the current time and returns the time at which to send, so the test needs
  // no sleeping and its results are exact.
  Pacer pacer(50, 1100ms);
  const auto start = Pacer::Clock::time_point{};
  // The requests fall into groups: 0 to 49 at the start, 50 to 99 after 1100 ms, and 100 to 119
  // after 2200 ms.
  std::vector<Pacer::Clock::time_point> times;
  // 120 requests at once, then 10 more after a pause.
  for (int i = 0; i < 120; ++i) times.push_back(pacer.reserve(start));
  // At 5 s the latest reservation is 2800 ms old, so the window is empty again.
  for (int i = 0; i < 10; ++i) times.push_back(pacer.reserve(start + 5s));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(times[i], start);  // the first 50 go at once
  EXPECT_EQ(times[50], start + 1100ms);
  EXPECT_EQ(times[100], start + 2200ms);
  // If request i+50 comes at least one window after request i, no window can hold 51 of them.
  for (std::size_t i = 0; i + 50 < times.size(); ++i) EXPECT_GE(times[i + 50] - times[i], 1100ms) << i;
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i], times[i - 1]);
  EXPECT_EQ(times[120], start + 5s);  // after a pause nothing waits that need not
}

}  // namespace
}  // namespace tollvane::tws
