// The DXtrade message model's diagnostic lines, with TOLLVANE_DEBUG switched on for this
// program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dxtrade/atmosphere_frame.hpp"
#include "dxtrade/broker_events.hpp"
#include "dxtrade/messages.hpp"
#include "log_capture.hpp"
#include "text/peer_text.hpp"
#include "tollvane/log.hpp"

namespace tollvane::dxtrade {
namespace {

// Set before main so the switch, read once on first use, is on for every test here.
const bool debug_switched_on = [] { return ::setenv("TOLLVANE_DEBUG", "", 1) == 0; }();

// Everything written to standard error while parsing the frame and turning its messages
// into events.
std::string lines_of(std::string_view frame) {
  // Capture has to begin before parsing, because dropped pieces are reported by the parser and the
  // other lines come from the conversion; both end up in one text, in order.
  test::LogCapture logged;
  AtmosphereFrame parsed = parse_atmosphere_frame(frame);
  // The events themselves are discarded; the conversion runs here for the lines it logs.
  for (auto& message : parsed.messages) into_broker_events(std::move(message));
  return logged.stop();
}

TEST(DxTradeDebugLines, SwitchIsOnEvenForAnEmptyValue) {
  // Stops here if the variable could not be set, since the next check would then say nothing about
  // the switch.
  ASSERT_TRUE(debug_switched_on);
  EXPECT_TRUE(log::debug_enabled());
}

TEST(DxTradeDebugLines, PiecesThatAreDropped) {
  // Numeric and empty pieces between the bars are dropped without a line. In the next frame 5 and
  // 0 vanish the same way and XXXXX alone is reported.
  EXPECT_EQ(lines_of("12|34||"), "");
  EXPECT_EQ(lines_of("5|XXXXX|0"), "[ws] Non-JSON frame part (5 chars): XXXXX\n");
  // The final G is not a hexadecimal digit, so this piece has the length and hyphens of a UUID
  // without being one, and it must still be reported.
  EXPECT_EQ(lines_of("36|0f3c9a2e-7b1d-4c5e-9a8b-1234567890AG"),
            "[ws] Non-JSON frame part (36 chars): 0f3c9a2e-7b1d-4c5e-9a8b-1234567890AG\n");
  // The piece is valid JSON but its type is a number, so it fails as an envelope, and the line
  // carries both the reason and the raw text.
  EXPECT_EQ(
      lines_of(R"(10|{"type":1})"),
      "[ws] Failed to parse envelope: invalid type: integer `1`, expected a string | raw: {\"type\":1}\n");

  // Excerpts are cut by characters, not bytes: 200 "é" are 400 bytes.
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
  // The number in parentheses counts bytes, 250 * 2 = 500, although the excerpt beside it is
  // measured in characters.
  EXPECT_EQ(lines_of(accents), "[ws] Non-JSON frame part (500 chars): " + accents.substr(0, 400) + "\n");
  // The text is 9 + 400 + 1 = 410 characters long, so the raw excerpt is cut at 300. The parser's
  // own wording in between is left unchecked.
  std::string long_envelope = R"({"type":")" + std::string(400, 'x') + "\"";  // never closed
  std::string line = lines_of(long_envelope);
  EXPECT_EQ(line.rfind("[ws] Failed to parse envelope: ", 0), 0u) << line;
  EXPECT_NE(line.find(" | raw: " + long_envelope.substr(0, 300) + "\n"), std::string::npos) << line;
}

// A null allMetrics is not a parse failure, so no "Failed" line appears, yet the message yields no
// event and is reported as unhandled.
TEST(DxTradeDebugLines, MetricsWithoutValuesGiveOnlyTheUnhandledLine) {
  EXPECT_EQ(lines_of(R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{"allMetrics":null}})"),
            "[ws] Got message type=ACCOUNT_METRICS accountId=\"A\"\n"
            "[ws] Unhandled message type=ACCOUNT_METRICS body={\"allMetrics\":null}\n");
}

// A body that fails to parse gives its reason first and then falls through to the unhandled line.
// ORDERS and the two locate types also log the raw body before parsing. The accountId is shown as
// JSON, so 5 has no quotes and a missing one reads null.
TEST(DxTradeDebugLines, FailedBodiesNameTheirType) {
  EXPECT_EQ(lines_of(R"({"type":"ORDERS","accountId":5,"body":{"a":1}})"),
            "[ws] Got message type=ORDERS accountId=5\n"
            "[ws] ORDERS raw body: {\"a\":1}\n"
            "[ws] Failed to parse ORDERS body: invalid type: map, expected a sequence\n"
            "[ws] Unhandled message type=ORDERS body={\"a\":1}\n");
  EXPECT_EQ(lines_of(R"({"type":"SHORT_LOCATE_QUOTE","body":{"status":"OFFER"}})"),
            "[ws] Got message type=SHORT_LOCATE_QUOTE accountId=null\n"
            "[ws] SHORT_LOCATE_QUOTE raw body: {\"status\":\"OFFER\"}\n"
            "[ws] Failed to convert SHORT_LOCATE_QUOTE body to ShortLocateRequest\n"
            "[ws] Unhandled message type=SHORT_LOCATE_QUOTE body={\"status\":\"OFFER\"}\n");
  EXPECT_EQ(lines_of(R"({"type":"SHORT_LOCATE_STATUS","body":{"id":1}})"),
            "[ws] Got message type=SHORT_LOCATE_STATUS accountId=null\n"
            "[ws] SHORT_LOCATE_STATUS raw body: {\"id\":1}\n"
            "[ws] Failed to parse SHORT_LOCATE_STATUS body: invalid type: integer `1`, expected a string\n"
            "[ws] Unhandled message type=SHORT_LOCATE_STATUS body={\"id\":1}\n");
  EXPECT_EQ(lines_of(R"({"type":"USER_SETTINGS","body":{"settings":{"a":true}}})"),
            "[ws] Got message type=USER_SETTINGS accountId=null\n"
            "[ws] Failed to parse USER_SETTINGS: invalid type: boolean `true`, expected a string\n"
            "[ws] Unhandled message type=USER_SETTINGS body={\"settings\":{\"a\":true}}\n");
  // The repeated symbol is reported although the body printed below holds just the last value,
  // "B". The check therefore cannot rely on the stored JSON object, where the first value is
  // already gone.
  EXPECT_EQ(lines_of(R"({"type":"QUOTE","body":[{"symbol":"A","symbol":"B"}]})"),
            "[ws] Got message type=QUOTE accountId=null\n"
            "[ws] Failed to parse QUOTE body: duplicate field `symbol`\n"
            "[ws] Unhandled message type=QUOTE body=[{\"symbol\":\"B\"}]\n");
}

// Handled messages end with a summary line of their own and no unhandled line. The routes are
// printed with a space after each colon, unlike the compact JSON of the bodies above.
TEST(DxTradeDebugLines, SuccessfulMessages) {
  EXPECT_EQ(lines_of(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})"),
            "[ws] Got message type=ACCOUNT_SWITCHED accountId=null\n"
            "[ws] ACCOUNT_SWITCHED to B\n");
  EXPECT_EQ(
      lines_of(R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"1":{"STOCK":"R"}}}})"),
      "[ws] Got message type=CMEG_DEFAULT_BROKERAGE_ROUTING accountId=null\n"
      "[ws] DEFAULT_ROUTES: {\"1\": {\"STOCK\": \"R\"}}\n");
  EXPECT_EQ(lines_of(R"({"type":"USER_SETTINGS","body":{"settings":{"a":"1","b":"2"}}})"),
            "[ws] Got message type=USER_SETTINGS accountId=null\n"
            "[ws] USER_SETTINGS: 2 keys\n");
  EXPECT_EQ(lines_of(R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":)"
                     R"({"orderStatus":"REJECTED","rejectReason":"No funds","symbol":"AAPL"}}]})"),
            "[ws] Got message type=MESSAGE accountId=null\n"
            "[ws] ORDER REJECTED: symbol=AAPL reason=No funds\n");
}

TEST(DxTradeDebugLines, UnhandledBodyIsCutTo200Characters) {
  // With its quotes the body has 302 characters, so the expected excerpt is the opening quote and
  // 199 letters, without the closing quote.
  std::string body = "\"" + std::string(300, 'b') + "\"";
  EXPECT_EQ(lines_of(R"({"type":"NEW","body":)" + body + "}"),
            "[ws] Got message type=NEW accountId=null\n"
            "[ws] Unhandled message type=NEW body=" +
                body.substr(0, 200) + "\n");
}

}  // namespace
}  // namespace tollvane::dxtrade

namespace tollvane::dxtrade {
namespace {

// Push frames carry the login name (orders' "userLogin") and may carry anything a hostile
// platform sends: the debug lines show them masked and escaped.
TEST(DxTradeDebugLines, FrameExcerptsMaskSecretsAndEscapeControls) {
  // The login has to be registered before the frame is parsed, because masking works on remembered
  // values. The member name userLogin stays readable and its value becomes ***.
  text::remember_secret("login-Q7xv");
  EXPECT_EQ(lines_of(R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{"userLogin":"login-Q7xv"}})"),
            "[ws] Got message type=ACCOUNT_METRICS accountId=\"A\"\n"
            "[ws] Unhandled message type=ACCOUNT_METRICS body={\"userLogin\":\"***\"}\n");
  // The count of 10 is taken before escaping: the two ESC bytes and the BEL count as one each,
  // though each is printed as four characters.
  EXPECT_EQ(lines_of("\x1b]0;t\x07\x1b[2J"), "[ws] Non-JSON frame part (10 chars): \\x1b]0;t\\x07\\x1b[2J\n");
}

}  // namespace
}  // namespace tollvane::dxtrade
