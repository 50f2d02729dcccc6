/*
 * Checks the JSON decoding helpers from text to result: decode_text parses a text and hands its
 * root Element to a decoder, which returns a Result with either the value or an Error. The
 * RecordReader tests go through Probe and decode_probe, while the later ones call the lenient
 * readers, number_text, read_any and read_map without that record. Many cases compare whole error
 * messages, so rewording a message in the decoder means changing the tables here too.
 */
#include "json/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tollvane::json {
namespace {

// A small record with one member of every presence rule, to exercise RecordReader.
struct Probe {
  std::string type;
  std::optional<std::string> symbol;
  std::optional<double> price;
  std::optional<std::int64_t> count;
  std::optional<bool> flag;
  std::vector<std::string> tags;
  nlohmann::json extra;
};

// No reading call is checked on its own; a failure in one of them comes out through finish, which
// returns either the error or the filled probe. The name passed to RecordReader ends the message
// when the value is not an object, as in "expected struct Probe" for [].
Result<Probe> decode_probe(Element value) {
  Probe probe;
  RecordReader in(value, "struct Probe");
  in.required("type", probe.type, read_string);
  in.optional("symbol", probe.symbol, read_string);
  // The two number readers differ: read_f64 takes the integer 10 as 10.0, but read_i64 refuses a
  // number spelt as floating point even when it is whole, such as 1.0 or 1e2.
  in.optional("price", probe.price, read_f64);
  in.optional("count", probe.count, read_i64);
  in.optional("flag", probe.flag, read_bool);
  // An absent member leaves the vector empty, but null is an error here, unlike for the optional
  // members above.
  in.default_empty("tags", probe.tags, read_string);
  in.any_or_null("extra", probe.extra);
  return in.finish(std::move(probe));
}

Result<Probe> probe(std::string_view text) {
  return decode_text(text, decode_probe);
}

// Success gives the marker "<decoded>" instead of stopping the test, so an input that should have
// failed shows up as a plain mismatch with the expected message.
std::string error_of(std::string_view text) {
  auto decoded = probe(text);
  if (decoded) return "<decoded>";
  EXPECT_EQ(decoded.error().kind, Error::Kind::Json);
  return decoded.error().message;
}

TEST(RecordReader, AbsentAndNullOptionalMembersAreAbsent) {
  auto absent = probe(R"({"type":"A"})");
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_EQ(absent->symbol, std::nullopt);
  EXPECT_EQ(absent->price, std::nullopt);
  EXPECT_TRUE(absent->tags.empty());
  EXPECT_TRUE(absent->extra.is_null());

  // The tags member is left out of the nulls because null is not a valid value for it.
  auto nulls = probe(R"({"type":"A","symbol":null,"price":null,"count":null,"flag":null,"extra":null})");
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_EQ(nulls->symbol, std::nullopt);
  EXPECT_EQ(nulls->count, std::nullopt);
  EXPECT_EQ(nulls->flag, std::nullopt);
  EXPECT_TRUE(nulls->extra.is_null());
}

TEST(RecordReader, ReadsPresentMembersAndIgnoresUnknownOnes) {
  // The unknown zzz is skipped along with the object nested in it, and the repeated other is no
  // duplicate error because the record does not read that name.
  auto decoded = probe(R"({"zzz":[1,{"q":2}],"type":"T","symbol":"AAPL","price":10,"count":-3,"flag":true,)"
                       R"("tags":["a","b"],"extra":{"n":1.5},"other":1,"other":2})");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->type, "T");
  EXPECT_EQ(decoded->symbol, "AAPL");
  EXPECT_EQ(decoded->price, 10.0);  // an integer is a fine f64
  EXPECT_EQ(decoded->count, -3);
  EXPECT_EQ(decoded->flag, true);
  EXPECT_EQ(decoded->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(decoded->extra, nlohmann::json::parse(R"({"n":1.5})"));
}

struct ErrorCase {
  const char* text;
  const char* error;
};

class RecordReaderErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(RecordReaderErrors, NameTheMemberAndWhatWasWrong) {
  EXPECT_EQ(error_of(GetParam().text), GetParam().error) << GetParam().text;
}

// A repeat is an error even when both values are null, so a null member still counts as given. The
// largest unsigned 64-bit number is an integer that does not fit i64, hence "invalid value" where
// the wrong kinds say "invalid type". Floating point numbers are quoted in their normalised
// spelling: 1e2 appears as 100.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordReaderErrors,
    testing::Values(
        ErrorCase{R"({})", "missing field `type`"}, ErrorCase{R"({"symbol":"A"})", "missing field `type`"},
        ErrorCase{R"({"type":null})", "invalid type: null, expected a string"},
        ErrorCase{R"({"type":"A","symbol":"x","symbol":"y"})", "duplicate field `symbol`"},
        ErrorCase{R"({"type":"A","symbol":null,"symbol":null})", "duplicate field `symbol`"},
        ErrorCase{R"({"type":"A","type":"A"})", "duplicate field `type`"},
        ErrorCase{R"({"type":"A","price":"x"})", R"(invalid type: string "x", expected f64)"},
        ErrorCase{R"({"type":"A","price":true})", "invalid type: boolean `true`, expected f64"},
        ErrorCase{R"({"type":"A","price":[1]})", "invalid type: sequence, expected f64"},
        ErrorCase{R"({"type":"A","price":{}})", "invalid type: map, expected f64"},
        ErrorCase{R"({"type":5})", "invalid type: integer `5`, expected a string"},
        ErrorCase{R"({"type":"A","count":1.5})", "invalid type: floating point `1.5`, expected i64"},
        ErrorCase{R"({"type":"A","count":1.0})", "invalid type: floating point `1.0`, expected i64"},
        ErrorCase{R"({"type":"A","count":1e2})", "invalid type: floating point `100.0`, expected i64"},
        ErrorCase{R"({"type":"A","count":18446744073709551615})",
                  "invalid value: integer `18446744073709551615`, expected i64"},
        ErrorCase{R"({"type":"A","flag":"true"})", R"(invalid type: string "true", expected a boolean)"},
        ErrorCase{R"({"type":"A","tags":null})", "invalid type: null, expected a sequence"},
        ErrorCase{R"({"type":"A","tags":"a"})", R"(invalid type: string "a", expected a sequence)"},
        ErrorCase{R"({"type":"A","tags":["a",1]})", "invalid type: integer `1`, expected a string"},
        ErrorCase{R"({"type":"A","extra":1,"extra":2})", "duplicate field `extra`"},
        ErrorCase{R"([])", "invalid type: sequence, expected struct Probe"},
        ErrorCase{R"("x\"y")", R"(invalid type: string "x\"y", expected struct Probe)"},
        ErrorCase{R"(null)", "invalid type: null, expected struct Probe"}));

// The reader looks for each member where it expects it first; members in another order,
// more members than its inline room, and a repeat far from the first time give the same
// results.
TEST(RecordReader, MemberOrderAndCountDoNotChangeTheResult) {
  // With the seven members of Probe, these fillers make objects of 7, 17, 54 and 67 members.
  for (int filler : {0, 10, 47, 60}) {
    std::string text = "{";
    // Each filler member brings its own trailing comma, for example "f0":0,"f1":1, so the text
    // stays valid JSON when filler is 0 and nothing is added.
    for (int i = 0; i < filler; ++i) text += "\"f" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The reader's own order reversed.
    text += R"("extra":[1],"tags":["t"],"flag":false,"count":7,"price":2.5,"symbol":"S","type":"T"})";
    auto decoded = probe(text);
    ASSERT_TRUE(decoded) << decoded.error().message << " in " << text;
    EXPECT_EQ(decoded->type, "T");
    EXPECT_EQ(decoded->symbol, "S");
    EXPECT_EQ(decoded->price, 2.5);
    EXPECT_EQ(decoded->count, 7);
    EXPECT_EQ(decoded->flag, false);
    EXPECT_EQ(decoded->tags, std::vector<std::string>{"t"});
    EXPECT_EQ(decoded->extra, nlohmann::json::parse("[1]"));

    std::string repeated = text;
    // Position 1 is just after the opening brace, so the extra symbol comes first and the original
    // one is met only near the end, past all the filler.
    repeated.insert(1, R"("symbol":"first",)");
    EXPECT_EQ(error_of(repeated), "duplicate field `symbol`") << repeated;
    std::string repeated_unknown = text;
    // With no filler this f0 is the only one; in the other passes it comes right before the f0
    // already there.
    repeated_unknown.insert(1, R"("f0":"again",)");
    EXPECT_TRUE(probe(repeated_unknown)) << "a repeated member the record does not read is ignored";
  }
}

TEST(DecodeText, RefusesWhatSimdjsonRefuses) {
  // Trailing text, numbers beyond 64 bits or the double range, bad UTF-8, nothing at all.
  for (std::string text :
       {std::string(R"({"type":"A"} x)"), std::string(R"({"type":"A"}12)"),
        std::string(R"({"type":"A"}{"type":"B"})"), std::string(R"({"type":"A","price":1e400})"),
        std::string(R"({"type":"A","count":18446744073709551616})"), std::string("{\"type\":\"\xff\"}"),
        std::string(""), std::string("  "), std::string(R"({"type":"A")"), std::string("NaN")}) {
    auto decoded = probe(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().kind, Error::Kind::Json);
    // Only the presence of a message is checked, since these failures come from the parser and not
    // from RecordReader.
    EXPECT_FALSE(decoded.error().message.empty());
  }
}

TEST(DecodeText, AcceptsWhitespaceAroundTheValueAndEscapedKeys) {
  auto decoded = probe(" \n{\"\\u0074ype\":\"A\"}\t ");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->type, "A");
  // An escaped spelling of a member is still the same member.
  EXPECT_EQ(error_of(R"({"type":"A","\u0074ype":"B"})"), "duplicate field `type`");
}

TEST(DecodeText, NestedParseLeavesTheOuterDocumentIntact) {
  // The outer element is read only after the inner decode_text has finished. If the nested call
  // reused the storage of the outer document, kept would no longer be "kept".
  auto result = decode_text(R"({"outer":"kept","n":1})", [](Element outer) -> Result<std::string> {
    auto inner = decode_text(R"({"outer":"inner"})",
                             [](Element value) { return read_string(value["outer"].value()); });
    auto kept = read_string(outer["outer"].value());
    if (!inner || !kept) return fail(Error::json("read failed"));
    return *kept + "/" + *inner;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "kept/inner");
}

TEST(DecodeText, ReusesTheParserForLongerAndShorterTexts) {
  // The long text goes first so that the short one is then read with whatever the earlier parse
  // left behind; its value must be exactly "short", with no trace of the 100000 characters.
  std::string big = R"({"type":")" + std::string(100000, 'x') + R"("})";
  auto first = probe(big);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type.size(), 100000u);
  auto second = probe(R"({"type":"short"})");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, "short");
}

// One input with the results expected from both lenient readers: text from string_or_number and
// number from nan_as_none.
struct LenientCase {
  const char* json;  // nullptr: member absent
  std::optional<std::string> text;
  std::optional<double> number;
};

class LenientReaders : public testing::TestWithParam<LenientCase> {};

TEST_P(LenientReaders, NeverFailAndFollowTheirTable) {
  const auto& c = GetParam();
  // The value is pasted in as raw JSON, so a string case has to carry its own quotes. A null
  // pointer gives {}, which tests what last_member passes on when the member is absent.
  std::string doc = c.json ? std::string(R"({"v":)") + c.json + "}" : std::string("{}");
  auto result = decode_text(
      doc, [](Element root) -> Result<std::pair<std::optional<std::string>, std::optional<double>>> {
        auto value = last_member(root, "v");
        return std::pair{string_or_number(value), nan_as_none(value)};
      });
  ASSERT_TRUE(result) << doc;
  EXPECT_EQ(result->first, c.text) << doc;
  EXPECT_EQ(result->second, c.number) << doc;
}

// Text in quotes never becomes a number, so "12" has a text but no number. Arrays and objects
// become compact text with sorted keys: {"b":1,"a":"x"} turns into {"a":"x","b":1}. The largest
// unsigned 64-bit integer keeps all its digits as text, while as a double it is rounded.
INSTANTIATE_TEST_SUITE_P(
    Cases, LenientReaders,
    testing::Values(LenientCase{nullptr, std::nullopt, std::nullopt},
                    LenientCase{"null", std::nullopt, std::nullopt},
                    LenientCase{R"("abc")", "abc", std::nullopt},
                    LenientCase{R"("NaN")", "NaN", std::nullopt}, LenientCase{R"("12")", "12", std::nullopt},
                    LenientCase{"123456789", "123456789", 123456789.0}, LenientCase{"-7", "-7", -7.0},
                    LenientCase{"1.5", "1.5", 1.5}, LenientCase{"2.0", "2.0", 2.0},
                    LenientCase{"18446744073709551615", "18446744073709551615", 18446744073709551615.0},
                    LenientCase{"true", "true", std::nullopt}, LenientCase{"false", "false", std::nullopt},
                    LenientCase{"[1,2]", "[1,2]", std::nullopt},
                    LenientCase{R"({"b":1,"a":"x"})", R"({"a":"x","b":1})", std::nullopt}));

TEST(NumberText, ShortestRoundTripWithDecimalPoint) {
  // The cases sit on both sides of each change of notation: 1e15 is written out in full but 1e16
  // takes an exponent, and 1e-5 is written out but 1e-6 is not. Whole values written out end in
  // ".0", and exponents have no plus sign or leading zero. The sum 0.1 + 0.2 needs 17 digits to
  // read back as the same double.
  const std::vector<std::pair<double, std::string>> cases = {{0.0, "0.0"},
                                                             {-0.0, "-0.0"},
                                                             {1.0, "1.0"},
                                                             {1.5, "1.5"},
                                                             {-2.25, "-2.25"},
                                                             {12.0, "12.0"},
                                                             {0.1 + 0.2, "0.30000000000000004"},
                                                             {1e15, "1000000000000000.0"},
                                                             {1e16, "1e16"},
                                                             {1.25e16, "1.25e16"},
                                                             {1e21, "1e21"},
                                                             {0.0001, "0.0001"},
                                                             {1e-5, "0.00001"},
                                                             {1e-6, "1e-6"},
                                                             {1e-7, "1e-7"},
                                                             {1.5e-7, "1.5e-7"},
                                                             {123456.789, "123456.789"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(number_text(value), text) << text;
}

TEST(ToAny, KeepsNumberKindsAndTheLastOfRepeatedKeys) {
  auto result = decode_text(
      R"({"i":-3,"u":18446744073709551615,"d":2.0,"o":{"k":1,"k":2},"a":[null,true,"s"]})", read_any);
  ASSERT_TRUE(result);
  // This check is also true for unsigned values in nlohmann::json, so the next line reads the
  // number back to show that the sign was kept.
  EXPECT_TRUE((*result)["i"].is_number_integer());
  EXPECT_EQ((*result)["i"].get<std::int64_t>(), -3);
  EXPECT_TRUE((*result)["u"].is_number_unsigned());
  EXPECT_TRUE((*result)["d"].is_number_float());
  EXPECT_EQ((*result)["o"]["k"], 2);
  EXPECT_EQ((*result)["a"].dump(), R"([null,true,"s"])");
}

TEST(ReadMap, TextValuesOnlyAndTheLastRepeatedKeyWins) {
  // A map lets a later value replace an earlier one, so a ends up as "3", whereas RecordReader
  // treats a repeated member it reads as an error.
  auto good = decode_text(R"({"a":"1","b":"2","a":"3"})", [](Element v) { return read_map(v, read_string); });
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  auto bad = decode_text(R"({"a":true})", [](Element v) { return read_map(v, read_string); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: boolean `true`, expected a string");
  auto not_object = decode_text(R"([])", [](Element v) { return read_map(v, read_string); });
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "invalid type: sequence, expected a map");
}

TEST(NullElement, IsAJsonNull) {
  EXPECT_TRUE(null_element().is_null());
  EXPECT_EQ(compact_text(null_element()), "null");
}

}  // namespace
}  // namespace tollvane::json
