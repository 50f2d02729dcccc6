// The decoder and the framing on input that is short, wrong or hostile: every such
// message is an error for that message, naming the field, never a crash or a read past the
// end (this file is meant to run under AddressSanitizer and UBSan).

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tws/decode.hpp"
#include "tws/field_reader.hpp"
#include "tws/framing.hpp"
#include "tws_vectors.hpp"

namespace tollvane::tws {
namespace {

using nlohmann::json;
using Fields = std::vector<std::string>;

json load(const std::string& name) {
  return test::load_tws_vectors(name);
}

// `at` throws when a vector has no "fields", so a broken vector file fails the test instead of
// passing as an empty message.
Fields fields_of(const json& vector) {
  return vector.at("fields").get<Fields>();
}

// The views point into `fields`, and the list of views ends with this call. Callers read the
// returned error later, so a result may rely only on text it owns.
Result<std::optional<Incoming>> decode(const Fields& fields, int server_version) {
  std::vector<std::string_view> views(fields.begin(), fields.end());
  return decode_message(views, server_version);
}

// An unknown id throws, so a misspelt name in a test shows up as that name and not as a decoding
// failure. The file is read again on each call, and the caller gets its own copy to damage.
Fields synthetic(const std::string& id) {
  const json file = load("incoming_synthetic_sv200.json");
  for (const auto& vector : file.at("vectors")) {
    if (vector.at("id") == id) return fields_of(vector);
  }
  throw std::runtime_error("no vector " + id);
}

// Every message the vectors hold at a version of 187..200, with that version.
std::vector<std::pair<Fields, int>> messages_in_range() {
  std::vector<std::pair<Fields, int>> out;
  const json synthetic_file = load("incoming_synthetic_sv200.json");
  for (const auto& vector : synthetic_file.at("vectors")) out.emplace_back(fields_of(vector), 200);
  const json captured_file = load("incoming_fixtures.json");
  for (const auto& vector : captured_file.at("vectors")) {
    // Each range is a pair of first and last version. The first one that reaches 187 is used, at
    // its lowest version within 187..200: [100, 186] is passed over, [100, 200] gives 187 and
    // [195, 200] gives 195. The break keeps a vector from being added twice, and a vector without
    // such a range adds nothing.
    for (const auto& range : vector.at("consistent_server_versions_100_200")) {
      if (range[1].get<int>() >= 187) {
        out.emplace_back(fields_of(vector), std::max(187, range[0].get<int>()));
        break;
      }
    }
  }
  return out;
}

// A prefix of n fields holds indexes 0 to n-1, so the first field found missing must be number n.
// The cuts start at 1 to keep the message id, without which there is no layout to follow.
TEST(TwsMalformed, OpenOrderCutShortAtEveryFieldNamesTheMissingField) {
  const Fields full = synthetic("open_order_aapl_mkt_presubmitted_sv200_synthetic");
  // Pins the layout: together with the loop, which cuts at 1 to 155, this shows that the decoder
  // reads up to the very last field at version 200. A vector with unread fields at its end would
  // fail the longest cuts.
  ASSERT_EQ(full.size(), 156u);
  for (std::size_t length = 1; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    const Fields cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    auto decoded = decode(cut, 200);
    ASSERT_FALSE(decoded);
    // The " (" after the number is part of the match, so that "field 1" is not found inside "field
    // 15".
    EXPECT_NE(decoded.error().message.find("malformed OPEN_ORDER message: it ends before field " +
                                           std::to_string(length) + " ("),
              std::string::npos)
        << decoded.error().message;
  }
  // The uncut message must decode, or the errors above could have another cause than the cut.
  EXPECT_TRUE(decode(full, 200));
}

TEST(TwsMalformed, EveryMessageCutShortBeforeItsLastReadFieldIsAnError) {
  for (const auto& [full, version] : messages_in_range()) {
    SCOPED_TRACE(full.at(0) + " at " + std::to_string(version));
    // The shortest prefix that decodes is the layout's length; every shorter one must fail.
    std::size_t needed = full.size();
    // Drops one field at a time from the end for as long as the rest still decodes. If a message
    // of 10 fields decodes with 9 and with 8 but not with 7, `needed` ends as 8. It stops at 1, so
    // the message id stays.
    while (needed > 1 &&
           decode(Fields(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(needed - 1)), version)) {
      --needed;
    }
    // The walk above stops at the first failing prefix and says nothing about shorter ones, so
    // each of them is tried here: a cut that falls between two blocks must not pass for a complete
    // message.
    for (std::size_t length = 1; length < needed; ++length) {
      auto decoded =
          decode(Fields(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length)), version);
      ASSERT_FALSE(decoded) << "cut at " << length;
      // Either the missing field is named, or a list count before it is found too long for
      // what is left of the message.
      const std::string& text = decoded.error().message;
      EXPECT_TRUE(text.find("ends before field " + std::to_string(length) + " (") != std::string::npos ||
                  text.find("Count) announces") != std::string::npos)
          << text;
    }
  }
}

// One field of a good vector replaced by a bad text. `index` counts from 0 with the message id as
// field 0, the same numbering the error texts use.
struct WrongField {
  const char* vector;
  std::size_t index;
  const char* text;
  const char* expected;  // in the error text
};

TEST(TwsMalformed, FieldsOfTheWrongKindNameTheFieldAndWhatWasExpected) {
  // The numbers sit at limits. 9223372036854775808 is one above the largest 64-bit integer. Counts
  // such as 2000000000 and 2147483647 are valid 32-bit integers, so the integer check lets them
  // through and the comparison with the fields left must stop them, before anything is sized by
  // them. Smaller ones fail the same way: after field 123 of 156 only 32 fields remain, too few
  // for 99 conditions. Control bytes come back escaped in the error, which keeps it printable.
  const std::vector<WrongField> cases = {
      {"open_order_aapl_mkt_presubmitted_sv200_synthetic", 1, "abc",
       "field 1 (orderId) is \"abc\", not a 32-bit integer"},
      {"open_order_aapl_mkt_presubmitted_sv200_synthetic", 1, "99999999999", "field 1 (orderId)"},
      {"open_order_aapl_mkt_presubmitted_sv200_synthetic", 6, "0,5",
       "field 6 (strike) is \"0,5\", not a number"},
      {"open_order_aapl_mkt_presubmitted_sv200_synthetic", 14, "lots",
       "field 14 (totalQuantity) is \"lots\", not a decimal"},
      {"open_order_aapl_mkt_presubmitted_sv200_synthetic", 16, "12x", "field 16 (lmtPrice)"},
      {"open_order_aapl_mkt_presubmitted_sv200_synthetic", 25, "9223372036854775808", "field 25 (permId)"},
      {"open_order_aapl_mkt_presubmitted_sv200_synthetic", 26, "yes",
       "field 26 (outsideRth) is \"yes\", not 0 or 1"},
      {"open_order_aapl_mkt_presubmitted_sv200_synthetic", 78, "-1",
       "field 78 (comboLegsCount) is a negative count"},
      {"open_order_aapl_mkt_presubmitted_sv200_synthetic", 78, "2000000000",
       "field 78 (comboLegsCount) announces"},
      {"open_order_aapl_mkt_presubmitted_sv200_synthetic", 119, "1000",
       "field 119 (orderAllocationsCount) announces"},
      {"open_order_aapl_mkt_presubmitted_sv200_synthetic", 123, "99",
       "field 123 (conditionsCount) announces"},
      {"open_order_aapl_mkt_presubmitted_sv200_synthetic", 147, "\x01\x02",
       "field 147 (midOffsetAtHalf) is \"\\x01\\x02\", not a number"},
      {"err_2104_sv200_synthetic", 2, "2104.0", "malformed ERR_MSG message: field 2 (errorCode)"},
      {"execution_data_aapl_sv200_synthetic", 19, "100 shares", "field 19 (shares)"},
      {"contract_data_aapl_stk_sv200_synthetic", 31, "100", "field 31 (secIdListCount) announces"},
      {"symbol_samples_sv200_synthetic", 2, "2147483647", "field 2 (contractDescriptionsCount) announces"},
      {"symbol_samples_sv200_synthetic", 8, "-5", "field 8 (derivativeSecTypesCount) is a negative count"},
  };
  for (const auto& wrong : cases) {
    SCOPED_TRACE(std::string(wrong.vector) + " field " + std::to_string(wrong.index));
    // A fresh copy for each case, so exactly one field is wrong and the error can only be about
    // that one.
    Fields fields = synthetic(wrong.vector);
    // `at` throws if the index lies past the end, where operator[] would write outside the vector.
    fields.at(wrong.index) = wrong.text;
    auto decoded = decode(fields, 200);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().message.find(wrong.expected), std::string::npos) << decoded.error().message;
  }
}

// Without a known type the decoder cannot tell how many of the following fields belong to the
// condition, so it has to stop rather than skip it and read the rest at the wrong place.
TEST(TwsMalformed, AnUnknownConditionTypeStopsTheOpenOrder) {
  Fields fields = synthetic("open_order_aapl_mkt_presubmitted_sv200_synthetic");
  fields.at(123) = "1";  // one condition, whose type field then reads "2"
  fields.at(124) = "2";
  auto decoded = decode(fields, 200);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().message.find("(condition.type) is not a known condition type"), std::string::npos)
      << decoded.error().message;
}

// Three outcomes are kept apart: an error for an id that is no number, is empty or is absent;
// success with an empty optional for a numeric id the decoder does not know; and success with a
// message. A caller has to test the result first and the optional after it.
TEST(TwsMalformed, MessageIdsThatAreNotNumbersAreErrorsAndUnknownOnesAreSkipped) {
  EXPECT_FALSE(decode({"x5"}, 200));
  EXPECT_FALSE(decode({""}, 200));
  EXPECT_FALSE(decode({}, 200));
  auto unknown = decode({"999", "1", "anything"}, 200);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

TEST(TwsMalformed, RandomDamageNeverCrashesTheDecoder) {
  // The sequence of mt19937 is fixed by the C++ standard, and the code takes plain remainders of
  // it instead of the library's distributions, whose results may differ between implementations.
  std::mt19937 random(20240601);  // fixed seed: the same damage on every run
  // Texts at the edges of the parsers: empty, the 32-bit limits, an integer beyond 64 bits, a
  // double that overflows, words for special values, and bytes that are not text. The one with a
  // NUL needs its length given, or the string would end before it.
  const std::vector<std::string> garbage = {
      "",      "-1",  "0",        "1",   "2147483647",          "-2147483648", "99999999999999999999",
      "1e400", "nan", "Infinity", "abc", std::string("\0x", 2), "\xff\xfe",    "5"};
  const auto messages = messages_in_range();
  // Also protects the loop below, where a remainder by a size of zero would be undefined.
  ASSERT_GE(messages.size(), 25u);
  int decoded = 0;
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    const auto& [original, version] = messages[random() % messages.size()];
    Fields fields = original;
    // 0 replaces a field, 1 removes one, 2 inserts one and 3 cuts the message short. Removing and
    // inserting shift all later fields by one, so they are read as fields of another kind.
    const int damage = static_cast<int>(random() % 4);
    // Stays within 1 to size-1, so the message id survives and the damage reaches that message's
    // own layout. With a single field `at` is 1, equal to the size: the checks below then skip
    // replacing and erasing, inserting appends, and the cut changes nothing.
    const std::size_t at = 1 + random() % (fields.size() > 1 ? fields.size() - 1 : 1);
    if (damage == 0 && at < fields.size()) fields[at] = garbage[random() % garbage.size()];
    if (damage == 1 && at < fields.size()) fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(at));
    if (damage == 2)
      fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(std::min(at, fields.size())), "7");
    if (damage == 3) fields.resize(at);
    // Drawn from 187 to 200 without regard to the version the message was written for, so a layout
    // read at the wrong version is a further kind of damage.
    const int at_version = 187 + static_cast<int>(random() % 14);
    (decode(fields, at_version) ? decoded : refused) += 1;
  }
  // Both outcomes occur; the point is that none of the 20000 crashed or over-read.
  EXPECT_GT(decoded, 0);
  EXPECT_GT(refused, 0);
}

// Numbers and integers take short cuts for the common texts; every text must still read
// exactly as std::from_chars reads it, and refuse what it refuses.
TEST(TwsFieldReader, NumbersAndIntegersReadExactlyAsFromChars) {
  std::mt19937 random(20240602);
  // from_chars takes neither a plus sign nor leading space, so "+1" and " 1" must be refused,
  // while "1." and ".5" are good doubles. 2147483647 and 2147483648 lie on either side of the
  // 32-bit limit.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "00",
                                    "1.",
                                    "-",
                                    ".5",
                                    "1.5.",
                                    "+1",
                                    " 1",
                                    "1e3",
                                    "1.7976931348623157E308",
                                    "-2147483648",
                                    "2147483647",
                                    "2147483648",
                                    "999999999",
                                    "-999999999",
                                    "0.1",
                                    "201.94"};
  // Up to 18 digits, more than a double can hold exactly, so rounding is tested too. A `point` of
  // 0 or equal to `digits` writes no decimal point; with 3 digits and a point of 1 the text looks
  // like "4.07". Leading zeros can occur.
  for (int i = 0; i < 3000; ++i) {
    std::string text = random() % 2 ? "-" : "";
    const int digits = 1 + static_cast<int>(random() % 18);
    const int point = static_cast<int>(random() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) text += '.';
      text += static_cast<char>('0' + random() % 10);
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    // The same text stands twice because each read moves the reader on by one field: float64 takes
    // field 1 and int32 takes field 2. Field 0 is the message id, which the reader starts behind.
    const std::vector<std::string_view> fields = {"1", text, text};
    FieldReader reader(fields, "TEST");
    const double number = reader.float64("number");
    const int32_t integer = reader.int32("integer");

    double expected_number = 0;
    auto [number_end, number_ec] = std::from_chars(text.data(), text.data() + text.size(), expected_number);
    int32_t expected_integer = 0;
    auto [integer_end, integer_ec] =
        std::from_chars(text.data(), text.data() + text.size(), expected_integer);
    // from_chars also succeeds on a good beginning: for "1.5." it returns 1.5 and stops at the
    // last point. Only a parse that ends at the end of the text counts.
    const bool number_ok = number_ec == std::errc() && number_end == text.data() + text.size();
    const bool integer_ok = integer_ec == std::errc() && integer_end == text.data() + text.size();
    // Leaving the integer out here loses nothing, since a text that is a whole integer is a valid
    // double as well.
    if (!number_ok) {
      EXPECT_FALSE(reader.ok()) << text;
      continue;
    }
    // Compares bits because -0.0 == 0.0 holds, and a lost sign in "-0" would go unnoticed.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(number), std::bit_cast<std::uint64_t>(expected_number)) << text;
    // The number was good at this point, so ok() now tells about the integer alone: "0.1" passes
    // the first read and fails the second.
    EXPECT_EQ(reader.ok(), integer_ok) << text;
    if (integer_ok) {
      EXPECT_EQ(integer, expected_integer) << text;
    }
  }
}

// Text fields are written into the record's own strings, short ones with fixed-size moves:
// every length, into a string that held a shorter or a longer text (on the heap) before,
// must come out exactly.
TEST(TwsFieldReader, TextFieldsOverwriteWhatTheStringHeldBefore) {
  // No letter occurs twice, so a piece copied to or from the wrong offset changes the result. '#'
  // and '9' are not among them and mark old content and overrun.
  const std::string source = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const std::string& before : {std::string(), std::string("xy"), std::string(30, '#')}) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", before " << before.size());
      // The text sits inside a longer payload, as in a frame, so a copy that reaches past
      // its end would show as a wrong byte or an AddressSanitizer report.
      const std::string payload = "1" + source.substr(0, length) + "9";
      // For length 3 the payload is "1ABC9" and the view covers "ABC".
      const std::vector<std::string_view> fields = {"1", std::string_view(payload).substr(1, length)};
      FieldReader reader(fields, "TEST");
      std::string out = before;
      reader.string("text", out);
      EXPECT_TRUE(reader.ok());
      EXPECT_EQ(out, source.substr(0, length));
      // String comparison goes by size and would not see a missing terminator, such as a '#' left
      // at index 3 after three letters replaced thirty.
      EXPECT_EQ(out.c_str()[out.size()], '\0');
    }
  }
}

// --- Framing -----------------------------------------------------------------------------

TEST(TwsFraming, ALengthAboveSixteenMebibytesIsRefusedAtOnce) {
  // The length is four bytes, highest first, so 01 00 00 00 is 16777216. The refusal comes from
  // these four bytes alone, before any payload is waited for or stored.
  FrameDecoder decoder;
  decoder.feed(std::string("\x01\x00\x00\x00", 4));  // 16 MiB
  auto next = decoder.next();
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().message.find("16777216 bytes"), std::string::npos) << next.error().message;

  FrameDecoder at_limit;
  at_limit.feed(std::string("\x00\xff\xff\xff", 4));  // 16 MiB - 1: allowed, waits for its bytes
  auto waiting = at_limit.next();
  // Success with an empty optional means that more bytes are needed, which is different from an
  // error.
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->has_value());
}

TEST(TwsFraming, MessagesSplitAndJoinedAnyWayComeOutWhole) {
  // The literals are split after each \0 because a digit right behind it would be read as part of
  // an octal escape. The long payload exceeds the 4096-byte piece and so spans many feeds.
  const std::vector<std::string> payloads = {std::string("9\0"
                                                         "1\0"
                                                         "5\0",
                                                         6),
                                             std::string("53\0"
                                                         "1\0",
                                                         5),
                                             std::string(70000, 'x') + '\0'};
  std::string stream;
  for (const auto& payload : payloads) stream += frame(payload);
  // Pieces of 1 and 3 split even the four-byte length; a piece of the whole stream brings all
  // three messages in one feed.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(piece);
    FrameDecoder decoder;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      decoder.feed(std::string_view(stream).substr(at, piece));
      // One feed can complete several messages, so the decoder is drained until it returns an
      // empty optional.
      while (true) {
        auto next = decoder.next();
        ASSERT_TRUE(next);
        if (!*next) break;
        out.push_back(**next);
      }
    }
    EXPECT_EQ(out, payloads);
    // Nothing may stay behind once the last message is out.
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(TwsFraming, APayloadMustEndWithAFieldTerminator) {
  EXPECT_FALSE(split_fields(""));
  EXPECT_FALSE(
      split_fields(std::string("9\0"
                               "1",
                               3)));
  // NUL ends a field and does not separate two: three of them make three fields, with no fourth,
  // empty one after the last.
  auto fields = split_fields(std::string("4\0\0\0", 4));
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->size(), 3u);  // "4", "", ""
}

// The reader reuses one list of fields from message to message: a short message after a
// long one must not keep any of the long one's fields, a long one after a short one must
// get all of its own, and a refused payload leaves the list empty.
TEST(TwsFraming, AReusedFieldListHoldsExactlyTheFieldsOfTheLastPayload) {
  // Field i is its number followed by i % 19 letters, so field 20 is "20x". All fields differ in
  // text and many in length, so a stale or shifted entry is noticed.
  const auto payload_of = [](std::size_t count) {
    std::string payload;
    for (std::size_t i = 0; i < count; ++i) payload += std::to_string(i) + std::string(i % 19, 'x') + '\0';
    return payload;
  };
  std::vector<std::string_view> fields;
  for (std::size_t count : {std::size_t{300}, std::size_t{3}, std::size_t{1}, std::size_t{157},
                            std::size_t{1000}, std::size_t{12}}) {
    SCOPED_TRACE(count);
    const std::string payload = payload_of(count);
    // The views point into `payload`, which ends with this round, so `fields` may be read only
    // until then.
    ASSERT_TRUE(split_fields_into(payload, fields));
    ASSERT_EQ(fields.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(fields[i], std::to_string(i) + std::string(i % 19, 'x')) << i;
    }
  }
  EXPECT_FALSE(split_fields_into(std::string("7\0"
                                             "8",
                                             3),
                                 fields));
  EXPECT_TRUE(fields.empty());
}

}  // namespace
}  // namespace tollvane::tws
