/*
 * Pins the exact text that write_compact produces: no spaces, keys in byte order at every depth,
 * and a fixed spelling for numbers and escapes. Whole strings are compared, so a change in any of
 * these shows up here.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tollvane::json {
namespace {

using nlohmann::json;

TEST(WriteCompact, WritesNumbersAsThePlatformExpects) {
  struct Case {
    json value;
    std::string_view text;
  };
  // The integer 12 and the double 12.0 stay distinct. NaN and the infinities have no JSON spelling
  // and become null. Exponents carry a sign and at least two digits, as in 1e-07.
  const Case cases[] = {
      {12.0, "12.0"},
      {12, "12"},
      {-3, "-3"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5, "1.5"},
      {187.25, "187.25"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {true, "true"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_compact(c.value), c.text) << "expected " << c.text;
}

TEST(WriteCompact, OrdersKeysByBytesAtEveryDepthWhateverTheInsertionOrder) {
  json value;
  value["zeta"] = 1;
  value["Alpha"] = 2;
  value["alpha"] = 3;
  value["_u"] = 4;
  // Keys are compared as text, so "10" precedes "9". By byte value capitals come before the
  // underscore, that before small letters, and é, whose first UTF-8 byte is above the ASCII range,
  // comes last.
  value["10"] = 5;
  value["9"] = 6;
  value["é"] = 7;
  value["nested"] = {{"b", json::array({json{{"y", 1}, {"x", 2.0}}})}, {"a", json::object()}};
  EXPECT_EQ(
      write_compact(value),
      R"({"10":5,"9":6,"Alpha":2,"_u":4,"alpha":3,"nested":{"a":{},"b":[{"x":2.0,"y":1}]},"zeta":1,"é":7})");
}

TEST(WriteCompact, WritesTheLoginAndSettingsBodies) {
  json login{{"username", "trader"}, {"password", "p\"w\\"}};
  EXPECT_EQ(write_compact(login), R"({"password":"p\"w\\","username":"trader"})");
  json settings{{"type", "SAVE_USER_SETTINGS"},
                {"body", {{"settings", {{"DEFAULT_ORDER_ROUTE_ACC-1 STOCK", "SMART"}}}}}};
  EXPECT_EQ(
      write_compact(settings),
      R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_ACC-1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");
}

TEST(WriteCompact, KeepsUtf8AndEscapesControlCharacters) {
  EXPECT_EQ(write_compact(json("Zürich €")), "\"Zürich €\"");
  EXPECT_EQ(write_compact(json("a\nb\tc\x01")), R"("a\nb\tc\u0001")");
}

TEST(WriteCompact, ReplacesInvalidUtf8InsteadOfThrowing) {
  // The literal is split so that B is not taken as another hex digit of \xff. The bad byte becomes
  // U+FFFD, written EF BF BD in UTF-8.
  json value{{"symbol", std::string("A\xff"
                                    "B")}};
  EXPECT_EQ(write_compact(value),
            "{\"symbol\":\"A\xEF\xBF\xBD"
            "B\"}");
}

}  // namespace
}  // namespace tollvane::json
