/*
 * Compares the text made by epoch_ms_to_iso, order_to_json and to_string(ShortLocateStatus) with
 * literal expectations, so a change in rounding, key order or number format fails a test. The time
 * tests combine a table of instants, a sequence of calls whose order matters, and pairs of
 * instants one millisecond apart at both ends of the range. The order tests go from an order with
 * nothing set, through one with awkward values, to an empty leg list.
 */
#include "tollvane/types.hpp"

#include "records/order_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tollvane {
namespace {

TEST(EpochMsToIso, FormatsUtcSecondsWithFloorDivision) {
  // Seconds are rounded down, not toward zero: -1 ms belongs to second -1, which is 23:59:59 of
  // the day before, while truncation would give second 0. Years from 10000 on carry a plus sign.
  // There is a year 0, so the millisecond before it falls in year -0001. Times too far out give an
  // empty string.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {1999, "1970-01-01T00:00:01Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-1001, "1969-12-31T23:59:58Z"},
      {951782400000, "2000-02-29T00:00:00Z"},   // leap day of a century leap year
      {4107542400000, "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
      {1700000000123, "2023-11-14T22:13:20Z"},
      {253402300799999, "9999-12-31T23:59:59Z"},
      {253402300800000, "+10000-01-01T00:00:00Z"},
      {-62135596800000, "0001-01-01T00:00:00Z"},
      {-62167219200001, "-0001-12-31T23:59:59Z"},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::max() - 1000, ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(epoch_ms_to_iso(ms), text) << ms;
}

// The date's text is kept for the day written last: a day must come out right after any
// other, a day without text included.
TEST(EpochMsToIso, EachDayIsWrittenAfterAnyOther) {
  const std::int64_t day = 86'400'000;
  EXPECT_EQ(epoch_ms_to_iso(1700000000123), "2023-11-14T22:13:20Z");
  EXPECT_EQ(epoch_ms_to_iso(1700000000123 + day), "2023-11-15T22:13:20Z");
  // This call without a date sits between two calls for 14 November, so the second of them cannot
  // pass on text left over from the failed day.
  EXPECT_EQ(epoch_ms_to_iso(std::numeric_limits<std::int64_t>::max()), "");
  EXPECT_EQ(epoch_ms_to_iso(1700000001123), "2023-11-14T22:13:21Z");
  EXPECT_EQ(epoch_ms_to_iso(1700000001123 - 2 * day), "2023-11-12T22:13:21Z");
  EXPECT_EQ(epoch_ms_to_iso(0), "1970-01-01T00:00:00Z");
}

TEST(EpochMsToIso, CalendarEdgesOfTheWrittenRange) {
  // The writable years run from -262144 to 262143. Each limit is tested with its outer neighbour,
  // one millisecond further, which must give an empty string and not a wrapped date.
  EXPECT_EQ(epoch_ms_to_iso(8210298412799999), "+262143-12-31T23:59:59Z");
  EXPECT_EQ(epoch_ms_to_iso(8210298412800000), "");
  EXPECT_EQ(epoch_ms_to_iso(-8334632851200000), "-262144-01-01T00:00:00Z");
  EXPECT_EQ(epoch_ms_to_iso(-8334632851200001), "");
}

TEST(OrderToJson, EmptyOrderIs24NullsInDeclarationOrder) {
  // Comparing the dumped text pins the order of the keys as well as their presence.
  EXPECT_EQ(
      order_to_json(Order{}).dump(),
      R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,)"
      R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,)"
      R"("finalStatus":null,"side":null,"tif":null,"legs":null,"issueTime":null,"transactionTime":null,)"
      R"("orderChainId":null,"quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,)"
      R"("remainingQuantity":null,"rejectReason":null,"timeInForce":null})");
}

TEST(OrderToJson, WritesValuesLegsAndNeverTheReadOnlyMembers) {
  Order order;
  order.account = "ACC";
  order.orderId = "7";
  order.version = 3;
  order.finalStatus = true;
  order.quantity = 10.0;
  order.limitPrice = std::numeric_limits<double>::quiet_NaN();
  order.averagePrice = std::numeric_limits<double>::infinity();
  order.filledQuantity = 1.5;
  order.instruments = JsonText{R"({"AAPL":1})"};
  order.createdTime = 1;
  order.modifiedTime = 2;
  order.lastFillTime = 3;
  OrderLeg leg;
  leg.instrument = "AAPL";
  leg.price = -std::numeric_limits<double>::infinity();
  leg.quantity = 2.0;
  order.legs = std::vector<OrderLeg>{leg};

  auto json = order_to_json(order);
  EXPECT_EQ(json.size(), 24u);
  EXPECT_EQ(json["account"], "ACC");
  EXPECT_EQ(json["version"], 3);
  EXPECT_EQ(json["finalStatus"], true);
  // A whole double keeps its fraction: 10.0 is written as 10.0, not as 10.
  EXPECT_EQ(json["quantity"].dump(), "10.0");
  // JSON has no NaN or infinity, so both become null, as does the leg's price below.
  EXPECT_TRUE(json["limitPrice"].is_null());
  EXPECT_TRUE(json["averagePrice"].is_null());
  EXPECT_EQ(json["filledQuantity"].dump(), "1.5");
  EXPECT_EQ(json["legs"].dump(),
            R"([{"instrument":"AAPL","positionEffect":null,"price":null,"legRatio":null,"quantity":2.0,)"
            R"("filledQuantity":null,"remainingQuantity":null,"averagePrice":null}])");
  // All four members were given values above, so their absence does not come from being unset.
  for (const char* never : {"instruments", "createdTime", "modifiedTime", "lastFillTime"}) {
    EXPECT_FALSE(json.contains(never)) << never;
  }
}

// A list that is set but empty gives [], while an unset one gives null.
TEST(OrderToJson, EmptyLegListIsAnEmptyArray) {
  Order order;
  order.legs = std::vector<OrderLeg>{};
  EXPECT_EQ(order_to_json(order)["legs"].dump(), "[]");
}

TEST(ShortLocateStatusText, IsTheValueName) {
  EXPECT_STREQ(to_string(ShortLocateStatus::Pending), "Pending");
  EXPECT_STREQ(to_string(ShortLocateStatus::Quoted), "Quoted");
  EXPECT_STREQ(to_string(ShortLocateStatus::Accepted), "Accepted");
  EXPECT_STREQ(to_string(ShortLocateStatus::Declined), "Declined");
  EXPECT_STREQ(to_string(ShortLocateStatus::Expired), "Expired");
  EXPECT_STREQ(to_string(ShortLocateStatus::Failed), "Failed");
}

}  // namespace
}  // namespace tollvane
