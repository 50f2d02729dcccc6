/*
 * Checks how parse_atmosphere_frame cuts a frame of "|"-separated pieces into an optional tracking
 * id and a list of decoded messages. A table of small frames fixes the rules, two sweeps move
 * strings full of brackets through changing offsets, and a third compares the parser with
 * parse_atmosphere_frame_by_brackets under true and false length prefixes. types_of turns the
 * decoded variants into strings, so one vector comparison covers their number and order. The last
 * tests look at typed fields and at input that is too deep or never closed.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/atmosphere_frame.hpp"
#include "dxtrade/messages.hpp"

namespace tollvane::dxtrade {
namespace {

constexpr const char* TRACKING_ID = "0f3c9a2e-7b1d-4c5e-9a8b-1234567890AB";

// Unhandled messages show their type, while account switches and settings also show decoded text,
// which exposes a string cut at the wrong place. Every other type becomes "other", so its content
// needs a check of its own.
std::vector<std::string> types_of(const AtmosphereFrame& frame) {
  std::vector<std::string> out;
  for (const auto& message : frame.messages) {
    std::visit(
        [&out](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          // `m` is a const reference; without the decay above, none of these type comparisons
          // would match.
          if constexpr (std::is_same_v<M, message::Unhandled>) {
            out.push_back(m.message_type);
          } else if constexpr (std::is_same_v<M, message::AccountSwitched>) {
            out.push_back("switched:" + m.account_id);
          } else if constexpr (std::is_same_v<M, message::UserSettings>) {
            std::string text = "settings:";
            // Settings appear in the container's iteration order, and the expected strings below
            // depend on it.
            for (const auto& [k, v] : m.settings) text += k + "=" + v + ";";
            out.push_back(text);
          } else {
            out.push_back("other");
          }
        },
        message);
  }
  return out;
}

// `name` becomes part of the GoogleTest test name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct FrameCase {
  const char* name;
  std::string frame;
  std::optional<std::string> tracking_id;
  std::vector<std::string> messages;  // type of each Unhandled message, in order
};

class AtmosphereFrames : public testing::TestWithParam<FrameCase> {};

TEST_P(AtmosphereFrames, YieldTrackingIdAndMessages) {
  const auto& c = GetParam();
  AtmosphereFrame frame = parse_atmosphere_frame(c.frame);
  EXPECT_EQ(frame.tracking_id, c.tracking_id) << c.frame;
  EXPECT_EQ(types_of(frame), c.messages) << c.frame;
}

// A is 12 bytes long and B is 27, so "12|" and "27|" before them are true lengths, while "5|"
// before B in the sweeps below is a false one.
const std::string A = R"({"type":"A"})";
const std::string B = R"({"type":"B","body":{"n":1}})";

// A tracking id is a piece of exactly 36 hex digits or dashes, and the first one is kept. Numbers
// and filler are dropped without harming later envelopes. Text stuck to an envelope's closing
// brace costs that envelope: "12|" + A + "xyz|" + B gives only B, whereas whitespace or a
// following length prefix, as in A + "27|" + B, keeps both.
INSTANTIATE_TEST_SUITE_P(
    Cases, AtmosphereFrames,
    testing::Values(
        FrameCase{"handshake", std::string("45|") + TRACKING_ID + "|30000|X|", TRACKING_ID, {}},
        FrameCase{"tracking_id_then_number", std::string("36|") + TRACKING_ID + "|0", TRACKING_ID, {}},
        FrameCase{"lowercase_hex_id",
                  "36|0f3c9a2e-7b1d-4c5e-9a8b-1234567890ab|",
                  "0f3c9a2e-7b1d-4c5e-9a8b-1234567890ab",
                  {}},
        FrameCase{"any_36_hex_or_dash", "36|------------------------------------|", std::string(36, '-'), {}},
        FrameCase{"letter_outside_hex", "36|0f3c9a2e-7b1d-4c5e-9a8b-1234567890AG|0", std::nullopt, {}},
        FrameCase{"35_chars_is_no_id", "35|0f3c9a2e-7b1d-4c5e-9a8b-1234567890A|", std::nullopt, {}},
        FrameCase{"first_id_wins", std::string(TRACKING_ID) + "|" + std::string(36, 'a'), TRACKING_ID, {}},
        FrameCase{"one_envelope", "12|" + A, std::nullopt, {"A"}},
        FrameCase{"envelope_without_prefix", A, std::nullopt, {"A"}},
        FrameCase{"whitespace_around_envelope", " " + A + "\n|", std::nullopt, {"A"}},
        FrameCase{"id_and_envelope", std::string(TRACKING_ID) + "|12|" + A, TRACKING_ID, {"A"}},
        // A second message's length prefix right after the first envelope's brace.
        FrameCase{"two_envelopes", "12|" + A + "27|" + B, std::nullopt, {"A", "B"}},
        FrameCase{"three_envelopes", "12|" + A + "27|" + B + "12|" + A + "|", std::nullopt, {"A", "B", "A"}},
        FrameCase{"prefix_after_whitespace", "12|" + A + " 27|" + B, std::nullopt, {"A", "B"}},
        // A "|" inside a JSON string is text, not a separator.
        FrameCase{"bar_inside_string",
                  R"(55|{"type":"USER_SETTINGS","body":{"settings":{"k|1":"a|b"}}})",
                  std::nullopt,
                  {"settings:k|1=a|b;"}},
        FrameCase{"escaped_quote_and_bar",
                  R"(60|{"type":"ACCOUNT_SWITCHED","body":{"accountId":"x\"|}y"}})",
                  std::nullopt,
                  {"switched:x\"|}y"}},
        FrameCase{"only_bars", "|||", std::nullopt, {}},
        FrameCase{"only_numbers", "12|34|0|", std::nullopt, {}}, FrameCase{"empty", "", std::nullopt, {}},
        FrameCase{"filler_text", "X|12|" + A, std::nullopt, {"A"}},
        FrameCase{"garbage_after_envelope", "12|" + A + "xyz|" + B, std::nullopt, {"B"}},
        FrameCase{"digits_then_garbage_after_envelope", "12|" + A + "12x|" + B, std::nullopt, {"B"}},
        FrameCase{"unterminated_envelope", R"(12|{"type":"A"|)" + B, std::nullopt, {"B"}},
        FrameCase{"not_an_envelope", R"(5|{"x":1}|[1,2]|"s"|)" + A, std::nullopt, {"A"}},
        FrameCase{"second_id_like_piece_is_dropped",
                  std::string(TRACKING_ID) + "|" + TRACKING_ID + "|" + A,
                  TRACKING_ID,
                  {"A"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The envelope's end is found a block of bytes at a time: escaped quotes, escaped
// backslashes and brackets inside strings must be handled wherever they fall against those
// blocks.
TEST(AtmosphereFrame, EscapesAndBracketsInStringsAtEveryOffset) {
  for (std::size_t pad = 0; pad < 40; ++pad) {
    // After the padding the string holds an escaped quote, brackets and a bar, an escaped
    // backslash, another escaped quote and another escaped backslash. The quote after that last
    // pair really closes the string, so a scan that looks only at the preceding backslash would
    // run on past it.
    const std::string body = R"({"k":")" + std::string(pad, 'x') + R"(\"}]|{[\\\"\\"})";
    const std::string envelope = R"({"type":"A","body":)" + body + "}";
    const std::string frame = std::to_string(envelope.size()) + "|" + envelope + "5|" + B;
    AtmosphereFrame parsed = parse_atmosphere_frame(frame);
    EXPECT_EQ(types_of(parsed), (std::vector<std::string>{"A", "B"})) << frame;
  }
}

// Blocks without a backslash are taken whole: a string holding brackets and bars must hide
// them whether it starts, ends or runs through such a block, and the envelope must end at
// its own brace wherever that falls (a full block, the shorter last one, or a block edge).
TEST(AtmosphereFrame, BracketsInLongStringsAcrossBlocks) {
  const std::string_view pieces = "}]{[|x";
  for (std::size_t pad = 0; pad < 140; ++pad) {
    // 63, 64 and 65 lie on either side of 64 bytes, and 130 spans more than two such stretches;
    // together with the padding this moves both ends of the string through many positions.
    for (std::size_t length : {1, 2, 63, 64, 65, 130}) {
      std::string text;
      // The pieces repeat in order, so a length of 8 gives "}]{[|x}]".
      for (std::size_t i = 0; i < length; ++i) text += pieces[i % pieces.size()];
      // The nested "n" value puts real brackets after the quoted ones, so the depth count has to
      // resume correctly once the string ends. It sits beside "settings", not inside it, and so is
      // absent from the expected text.
      const std::string envelope = R"({"type":"USER_SETTINGS","body":{"settings":{"p":")" +
                                   std::string(pad, 'x') + R"(","s":")" + text +
                                   R"("},"n":[[{}],{"m":[]}]}})";
      const std::string frame = std::to_string(envelope.size()) + "|" + envelope + "5|" + B;
      AtmosphereFrame parsed = parse_atmosphere_frame(frame);
      EXPECT_EQ(types_of(parsed),
                (std::vector<std::string>{"settings:p=" + std::string(pad, 'x') + ";s=" + text + ";", "B"}))
          << frame;
    }
  }
}

// An envelope is taken at the length its prefix announces when it decodes at that length;
// whatever the prefix says, the frame must be cut as walking the brackets cuts it.
TEST(AtmosphereFrame, AnnouncedLengthsCutAsTheBracketsDo) {
  const std::string settings = R"({"type":"USER_SETTINGS","body":{"settings":{"k}":"v}|1","n":"{}"}}})";
  const std::string quotes = R"({"type":"QUOTE","body":[{"symbol":"A}","bid":1.5}]})";
  const std::string pairs[][2] = {{A, B}, {settings, A}, {quotes, settings}, {B, quotes}};
  for (const auto& [first, second] : pairs) {
    // For A and B the announced length runs from 1 to 47: it falls short of the first envelope,
    // meets its end at 12, and then reaches into the second and past the frame's end.
    for (std::size_t length = 1; length <= first.size() + second.size() + 8; ++length) {
      // The first envelope is followed in turn by a length prefix, whitespace and a bar, a filler
      // piece, or directly by the second envelope.
      for (const std::string& between :
           {std::string("12|"), std::string(" |"), std::string("|x|"), std::string()}) {
        const std::string frame = std::to_string(length) + "|" + first + between + second + " |";
        const AtmosphereFrame quick = parse_atmosphere_frame(frame);
        // This asks only for agreement, so an error shared by both functions would pass here; the
        // fixed expectation after the loops covers one frame independently.
        const AtmosphereFrame walked = parse_atmosphere_frame_by_brackets(frame);
        EXPECT_EQ(quick.tracking_id, walked.tracking_id) << frame;
        EXPECT_EQ(quick.messages, walked.messages) << frame;
      }
    }
  }
  // The true lengths are taken, and give the messages.
  const std::string frame =
      std::to_string(settings.size()) + "|" + settings + std::to_string(quotes.size()) + "|" + quotes;
  // QUOTE decodes to a type that types_of does not spell out, hence "other".
  EXPECT_EQ(types_of(parse_atmosphere_frame(frame)),
            (std::vector<std::string>{"settings:k}=v}|1;n={};", "other"}));
}

TEST(AtmosphereFrame, DecodesRealMessagesInOrder) {
  // The prefixes 70 and 20 do not match the envelopes, which are 102 and 56 bytes long, yet both
  // messages must come out.
  AtmosphereFrame frame = parse_atmosphere_frame(
      R"(70|{"type":"ACCOUNTS","accountId":null,"body":{"availableAccounts":[{"id":1}],"currentAccount":{"id":1}}})"
      R"(20|{"type":"ORDERS","accountId":1,"body":[{"quantity":-1}]})");
  // An assertion rather than an expectation, because the lines below index into the vector.
  ASSERT_EQ(frame.messages.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<message::Accounts>(frame.messages[0]));
  const auto& orders = std::get<message::Orders>(frame.messages[1]);
  EXPECT_EQ(orders.account_id, "1");
  ASSERT_EQ(orders.orders.size(), 1u);
  // The order carries neither side nor account: the side follows from the negative quantity, and
  // the account from the envelope's numeric accountId, held as text.
  EXPECT_EQ(orders.orders[0].side, "SELL");
  EXPECT_EQ(orders.orders[0].account, "1");
}

TEST(AtmosphereFrame, DeepOrHugeInputIsDroppedNotFatal) {
  // The brackets balance, so the envelope has an end, but 5000 levels are too deep to decode; it
  // is dropped and the A after it still counts.
  std::string deep = R"({"type":"A","body":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_TRUE(parse_atmosphere_frame("10|" + deep + "|12|" + A).messages.size() == 1);
  // No brace is ever closed here, so no envelope ends and the result must be empty.
  std::string unbalanced = std::string(100000, '{');
  EXPECT_TRUE(parse_atmosphere_frame(unbalanced).messages.empty());
}

}  // namespace
}  // namespace tollvane::dxtrade
