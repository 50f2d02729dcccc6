// The --json forms: one spelling of member names and statuses, whichever back end gave the order.
#include "json_output.hpp"

#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tollvane::cli {
namespace {

bool is_camel_case(const std::string& name) {
  static const std::regex kCamel("^[a-z][A-Za-z0-9]*$");
  return std::regex_match(name, kCamel);
}

TEST(JsonOutput, AnOrderHasCamelCaseMembersAnUnsignedSizeAndOneCancelledSpelling) {
  struct Case {
    const char* name;
    const char* status;
    const char* shown;
  };
  // The first two rows differ only in spelling, CANCELED and CANCELLED, and must come out the
  // same; the third shows that other statuses pass through untouched.
  const Case cases[] = {
      {"DXtrade", "CANCELED", "CANCELLED"},
      {"IB", "CANCELLED", "CANCELLED"},
      {"other statuses unchanged", "COMPLETED", "COMPLETED"},
  };
  for (const Case& c : cases) {
    Order order;
    order.orderId = "7";
    order.side = "SELL";
    order.quantity = -3.0;  // DXtrade signs a sale
    order.status = c.status;
    order.stopPrice = 12.5;
    order.permId = "1500000001";
    const Json json = order_json(order);
    for (const auto& [key, value] : json.items()) EXPECT_TRUE(is_camel_case(key)) << key;
    EXPECT_EQ(json["status"], c.shown) << c.name;
    // The sign is dropped, so -3.0 becomes 3.0 and the direction of the trade is told by side
    // alone.
    EXPECT_EQ(json["quantity"], 3.0) << c.name;
    EXPECT_EQ(json["side"], "SELL") << c.name;
    EXPECT_EQ(json["stopPrice"], 12.5) << c.name;
    EXPECT_EQ(json["permId"], "1500000001") << c.name;
    // This member was never set on the order, yet it is written as false and not as null.
    EXPECT_EQ(json["enteredInTws"], false) << c.name;
  }
  // An order without a status must give null; the respelling applies only when there is a text.
  EXPECT_TRUE(order_json(Order{})["status"].is_null());
}

TEST(JsonOutput, AnEmptyTextIsNull) {
  EXPECT_TRUE(empty_as_null("").is_null());
  EXPECT_EQ(empty_as_null("2026-12-15T22:12:09Z"), "2026-12-15T22:12:09Z");
}

TEST(JsonOutput, DocumentsAreIndentedAndStreamUpdatesTakeOneLine) {
  const Json value{{"symbol", "AAPL"}, {"bid", 1.5}};
  std::ostringstream document;
  write_json(value, document);
  // Members keep the order in which they were added: symbol comes before bid, where sorting by
  // name would reverse them. Both writers end their output with a newline.
  EXPECT_EQ(document.str(), "{\n  \"symbol\": \"AAPL\",\n  \"bid\": 1.5\n}\n");
  std::ostringstream line;
  write_json_line(value, line);
  EXPECT_EQ(line.str(), "{\"symbol\":\"AAPL\",\"bid\":1.5}\n");
}

}  // namespace
}  // namespace tollvane::cli
