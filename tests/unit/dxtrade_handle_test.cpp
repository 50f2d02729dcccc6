// The DXtrade handle's pure pieces: quantity and instrument-id rules at their edges, the
// request-id arithmetic, the symbol-search reply reader and the excerpt of diagnostic
// lines. The requests themselves are checked against the simulator in dxtrade_ops_test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include "dxtrade/handle_excerpt.hpp"
#include "dxtrade/instruments.hpp"
#include "dxtrade/order_entry.hpp"
#include "dxtrade/request_id.hpp"
#include "json/writer.hpp"

namespace tollvane::dxtrade {
namespace {

// The side alone decides the sign and the quantity gives the magnitude, so BUY with -100 is
// written as 100. Whole values beyond the signed 64-bit range, infinities included, are clamped to
// its limits. Zero is the exception among whole numbers: it stays a float, and SELL turns it into
// -0.0.
TEST(SignedQuantity, WholeNumbersAreIntegersEverythingElseFloats) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* side;
    double quantity;
    const char* written;
  };
  // 9223372036854775808 is 2^63, one more than the largest signed 64-bit integer. BUY is therefore
  // clamped to 9223372036854775807, while for SELL the value -2^63 fits exactly.
  const Case cases[] = {
      {"SELL", 100, "-100"},
      {"BUY", 100, "100"},
      {"BUY", -100, "100"},
      {"SELL", -100, "-100"},
      {"sell", 100, "100"},  // only the exact word flips the sign
      {"", 7, "7"},
      {"BUY", 0.5, "0.5"},
      {"SELL", 0.5, "-0.5"},
      {"BUY", 0.0, "0.0"},
      {"SELL", 0.0, "-0.0"},
      {"BUY", -0.0, "0.0"},
      {"BUY", 1e300, "9223372036854775807"},
      {"SELL", 1e300, "-9223372036854775808"},
      {"BUY", 9223372036854775808.0, "9223372036854775807"},
      {"SELL", 9223372036854775808.0, "-9223372036854775808"},
      {"BUY", 9007199254740992.0, "9007199254740992"},
      {"BUY", kInf, "9223372036854775807"},
      {"SELL", kInf, "-9223372036854775808"},
      {"BUY", -kInf, "9223372036854775807"},
      {"BUY", std::nan(""), "null"},
      {"SELL", std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    // The written text is compared because JSON values compare by number: 100 equals 100.0 and 0.0
    // equals -0.0, so a wrong kind or a lost sign would go unnoticed.
    EXPECT_EQ(json::write_compact(signed_quantity(c.side, c.quantity)), c.written)
        << c.side << " " << c.quantity;
  }
}

// One optional sign and at least one digit must make up the whole text; blanks, a second sign or
// trailing characters refuse it. A value outside the range gives no id instead of being clamped,
// since a clamped id would name a different instrument.
TEST(InstrumentId, ReadsOnlyPlainSigned64BitDecimals) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {"12345", 12345},
      {"+12345", 12345},
      {"-12345", -12345},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"12a45", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit is not a digit here
  };
  for (const auto& c : cases) EXPECT_EQ(parse_instrument_id(c.text), c.id) << '"' << c.text << '"';
}

// The order type picks which prices are sent, and it is matched exactly, so "limit" in lower case
// adds none.
TEST(OrderBody, PriceMembersFollowTheOrderType) {
  struct Case {
    const char* type;
    bool has_limit;
    bool has_stop;
  };
  const Case cases[] = {
      {"LIMIT", true, false},   {"STOP_MARKET", false, true}, {"STOP_LIMIT", true, true},
      {"MARKET", false, false}, {"limit", false, false},      {"TRAILING_STOP", false, false},
  };
  for (const auto& c : cases) {
    OrderRequest order;
    order.order_type = c.type;
    // Both prices are set for every type, so a member missing from the body is due to the type and
    // not to an absent price.
    order.limit_price = 1.5;
    order.stop_price = 2.0;
    nlohmann::json body = order_body(order);
    EXPECT_EQ(body.contains("limitPrice"), c.has_limit) << c.type;
    EXPECT_EQ(body.contains("stopPrice"), c.has_stop) << c.type;
    // Without prices nothing is added, whatever the type.
    order.limit_price.reset();
    order.stop_price.reset();
    body = order_body(order);
    EXPECT_FALSE(body.contains("limitPrice") || body.contains("stopPrice")) << c.type;
  }
}

// An id that cannot be read as a number does not stop the order: the member is left out and the
// leg still names its symbol. A readable one is written as a JSON number in plain form, so "+7"
// becomes 7.
TEST(OrderBody, AnInstrumentIdJoinsTheLegOnlyAsAWholeNumber) {
  const std::pair<std::string, std::string> cases[] = {
      {"12345", R"("instrumentId":12345,)"},
      {"+7", R"("instrumentId":7,)"},
      {"-3", R"("instrumentId":-3,)"},
      {"9223372036854775807", R"("instrumentId":9223372036854775807,)"},
      {"12a45", ""},
      {"", ""},
      {" 1", ""},
      {"9223372036854775808", ""},
      {"-", ""},
  };
  for (const auto& [id, member] : cases) {
    OrderRequest order{.account_id = "10001",
                       .request_id = "ID",
                       .default_stock_route = std::nullopt,
                       .symbol = "ZZZZ",
                       .side = "BUY",
                       .quantity = 1,
                       .order_type = "MARKET",
                       .limit_price = std::nullopt,
                       .stop_price = std::nullopt,
                       .time_in_force = "DAY",
                       .position_effect = std::nullopt,
                       .instrument_id = id};
    // Members come out in name order, which puts instrumentId ahead of positionEffect. The unset
    // position effect is written as OPENING.
    EXPECT_EQ(
        json::write_compact(order_body(order)),
        R"({"accountId":"10001","legs":[{)" + member +
            R"("positionEffect":"OPENING","ratioQuantity":1,"symbol":"ZZZZ"}],"orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"ID","timeInForce":"DAY"})")
        << '"' << id << '"';
  }
}

// JSON has no form for infinity or NaN. The members are kept with a null value, so such a price
// looks different from one that was not given.
TEST(OrderBody, NonFinitePricesAreWrittenAsNull) {
  OrderRequest order;
  order.order_type = "STOP_LIMIT";
  order.limit_price = std::numeric_limits<double>::infinity();
  order.stop_price = std::nan("");
  std::string text = json::write_compact(order_body(order));
  EXPECT_NE(text.find(R"("limitPrice":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("stopPrice":null)"), std::string::npos) << text;
}

// The 16 bytes are read as one 128-bit number, first byte highest. The remainder lies in 0 to
// 8999, so the result lies in 1000 to 9999 and has four digits.
TEST(RequestId, NumberIsTheBigEndianUuidModulo9000Plus1000) {
  Uuid zero{};
  EXPECT_EQ(request_number(zero), 1000);
  Uuid ones;
  ones.fill(0xFF);
  EXPECT_EQ(request_number(ones), 8455);  // (2^128 - 1) mod 9000 + 1000
  // f47ac10b-58cc-4372-a567-0e02b2c3d479
  Uuid sample = {0xf4, 0x7a, 0xc1, 0x0b, 0x58, 0xcc, 0x43, 0x72,
                 0xa5, 0x67, 0x0e, 0x02, 0xb2, 0xc3, 0xd4, 0x79};
  EXPECT_EQ(request_number(sample), 5553);
  EXPECT_EQ(uuid_text(sample), "f47ac10b-58cc-4372-a567-0e02b2c3d479");
  Uuid high_bit{};
  // Byte 8 has seven bytes after it, so its top bit weighs 2^63, and 2^63 mod 9000 is 1808, which
  // gives 2808. Read in the opposite order, the same bit would weigh 2^71.
  high_bit[8] = 0x80;  // 2^63: the byte order matters
  EXPECT_EQ(request_number(high_bit), 2808);
}

TEST(RequestId, FreshUuidsAreVersion4AndDiffer) {
  std::set<std::string> seen;
  // The 4 opening the third group is the UUID version, and 8, 9, a or b opening the fourth is its
  // variant; the other digits are free.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 64; ++i) {
    std::string text = uuid_text(random_uuid_v4());
    EXPECT_TRUE(std::regex_match(text, v4)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
  // The caller's text is appended after the last hyphen, and an empty one leaves that hyphen at
  // the end.
  EXPECT_TRUE(std::regex_match(make_request_id(""), std::regex("gwt-uid-[1-9][0-9]{3}-")));
  EXPECT_TRUE(std::regex_match(make_request_id("abc"), std::regex("gwt-uid-[1-9][0-9]{3}-abc")));
}

// The array shape holds the record with suggests directly, without a root member around it. A
// missing or null root, a root without suggests and an empty array all mean no suggestions, not an
// error.
TEST(SuggestReply, ReadsTheObjectAndTheArrayShape) {
  struct Case {
    const char* name;
    const char* reply;
    std::vector<std::optional<std::string>> ids;  // one per suggestion
  };
  // Ids become text whatever their JSON kind: 42 gives "42" and [1,2] gives "[1,2]". A null id and
  // a missing one both stay absent, so neither turns into the word null.
  const Case cases[] = {
      {"empty list", R"({"root":{"suggests":[]}})", {}},
      {"no root", R"({"other":1})", {}},
      {"null root", R"({"root":null})", {}},
      {"root without suggests", R"({"root":{}})", {}},
      {"empty array", R"([])", {}},
      {"two in order",
       R"({"root":{"suggests":[{"id":42,"name":"A"},{"id":"x7","name":"B"}]}})",
       {"42", "x7"}},
      {"array shape", R"([{"suggests":[{"name":"A"}]}])", {std::nullopt}},
      {"null id stays absent", R"({"root":{"suggests":[{"id":null}]}})", {std::nullopt}},
      {"other ids as their JSON text",
       R"({"root":{"suggests":[{"id":1.5},{"id":true},{"id":[1,2]}]}})",
       {"1.5", "true", "[1,2]"}},
  };
  for (const auto& c : cases) {
    auto suggestions = decode_suggest_reply(c.reply);
    ASSERT_TRUE(suggestions.has_value()) << c.name << ": " << suggestions.error().message;
    // The sizes must agree before the loop, which indexes the suggestions by the expected count.
    ASSERT_EQ(suggestions->size(), c.ids.size()) << c.name;
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ((*suggestions)[i].id, c.ids[i]) << c.name;
  }
}

// The reply's name member fills symbol, the numeric id arrives as text, and the unknown member
// extra is ignored without failing the reply.
TEST(SuggestReply, TakesEveryMemberOfASuggestion) {
  auto suggestions = decode_suggest_reply(
      R"({"root":{"suggests":[{"id":5001,"name":"AAPL","description":"Apple Inc.","type":"STOCK","exchange":"NASDAQ","tickSize":0.01,"extra":{}}]}})");
  ASSERT_TRUE(suggestions.has_value()) << suggestions.error().message;
  ASSERT_EQ(suggestions->size(), 1u);
  EXPECT_EQ((*suggestions)[0], (SymbolSuggest{.tick_size = 0.01,
                                              .id = "5001",
                                              .symbol = "AAPL",
                                              .description = "Apple Inc.",
                                              .type = "STOCK",
                                              .exchange = "NASDAQ"}));
}

// A reply that breaks the expected shape is refused whole. A repeated member counts even when its
// first value is null, text after the closing brace is an error, and a tick size given as a string
// is not converted. An empty reply is refused too, unlike the empty array above.
TEST(SuggestReply, RefusesWhatDoesNotFit) {
  const char* cases[] = {
      R"({"root":{"suggests":[]},"root":{"suggests":[]}})",  // duplicate root
      R"([{"suggests":[]},{"suggests":[]}])",                // more than one record
      R"({"root":{"suggests":[{"name":1}]}})",               // wrong kind inside
      R"({"root":{"suggests":null,"suggests":[]}})",         // duplicate inside
      R"({"root":{"suggests":{}}})",                         // not a list
      R"({"root":{"suggests":[{"tickSize":"0.01"}]}})",
      R"("root")",
      R"({"root":{"suggests":[]}} x)",
      "",
  };
  for (const char* reply : cases) {
    auto suggestions = decode_suggest_reply(reply);
    EXPECT_FALSE(suggestions.has_value()) << reply;
    if (!suggestions) {
      EXPECT_FALSE(suggestions.error().message.empty()) << reply;
    }
  }
  auto duplicate = decode_suggest_reply(R"({"root":{"suggests":[]},"root":{"suggests":[]}})");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_NE(duplicate.error().message.find("duplicate field `root`"), std::string::npos)
      << duplicate.error().message;
}

// The limit counts UTF-8 characters, so none is split: two "é" keep 4 bytes, and "a" with the
// three-byte dash also keeps 4. A text at or below the limit comes back whole.
TEST(Excerpt, CutsAtCharactersNotBytes) {
  EXPECT_EQ(excerpt("abcdef", 3), "abc");
  EXPECT_EQ(excerpt("abc", 3), "abc");
  EXPECT_EQ(excerpt("ab", 3), "ab");
  EXPECT_EQ(excerpt("", 3), "");
  EXPECT_EQ(excerpt("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(excerpt("a\xE2\x80\x94z", 2), "a\xE2\x80\x94");
  EXPECT_EQ(excerpt(std::string(600, 'x'), 500).size(), 500u);
}

}  // namespace
}  // namespace tollvane::dxtrade
