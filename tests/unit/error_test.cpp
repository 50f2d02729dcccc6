/*
 * Pins the kind and the shown text of library errors. Each test builds errors through the factory
 * functions or the conversion helpers, then reads them back in two ways: `kind`, which tells what
 * went wrong, and `to_string()`, which puts a prefix before the description. The two can differ on
 * purpose, so wrapping or relabelling an error must not change its kind. The tests share no state
 * and can run in any order.
 */
#include "tollvane/error.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tollvane {
namespace {

struct DisplayCase {
  Error error;
  const char* text;
};

TEST(ErrorDisplay, EachVariantCarriesItsPrefix) {
  // The login row shows that braces in a message come out untouched instead of being treated as a
  // format placeholder. The three guard rows cover every state of the optional flag: unset shows
  // None, the others show Some(false) and Some(true).
  const std::vector<DisplayCase> cases = {
      {Error::config("bad file"), "config error: bad file"},
      {Error::login("Login failed: {}"), "login failed: Login failed: {}"},
      {Error::http("Short locate not supported"), "HTTP error: Short locate not supported"},
      {Error::websocket("closed"), "WebSocket error: closed"},
      {Error::json("missing field `type`"), "JSON error: missing field `type`"},
      {Error::io("No such file or directory (os error 2)"),
       "IO error: No such file or directory (os error 2)"},
      {Error::live_account_guard("123", std::nullopt),
       "live account guard: account 123 is not a paper account (paperMoney=None). "
       "Set allow_live = true to trade on live accounts."},
      {Error::live_account_guard("A-1", false),
       "live account guard: account A-1 is not a paper account (paperMoney=Some(false)). "
       "Set allow_live = true to trade on live accounts."},
      {Error::live_account_guard("A-2", true),
       "live account guard: account A-2 is not a paper account (paperMoney=Some(true)). "
       "Set allow_live = true to trade on live accounts."},
      {Error::connect("cannot connect to 127.0.0.1 port 1: Connection refused"),
       "connection failed: cannot connect to 127.0.0.1 port 1: Connection refused"},
      {Error::timed_out("no reply within 20 s"), "timed out: no reply within 20 s"},
      {Error::protocol("malformed message"), "protocol error: malformed message"},
      {Error::refused("TWS error 200: No security definition"),
       "refused by the broker: TWS error 200: No security definition"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// A failure keeps the kind of the step that failed while it is shown under the prefix its
// text has always had, and context around it keeps both.
TEST(ErrorDisplay, ShownAsAnotherKindKeepsItsOwnKind) {
  // Only the prefix changes: the text starts with "config error" instead of "connection failed",
  // while the kind stays Connect.
  Error refused = Error::connect("Connection refused").displayed_as(Error::Kind::Config);
  EXPECT_EQ(refused.kind, Error::Kind::Connect);
  EXPECT_EQ(refused.to_string(), "config error: Connection refused");

  // The context goes in front of the old description, joined by ": ". The prefix is added when the
  // text is shown, so it appears once at the front and is not repeated in the middle.
  Error told = refused.within("Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=2001)");
  EXPECT_EQ(told.kind, Error::Kind::Connect);
  EXPECT_EQ(told.to_string(),
            "config error: Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=2001): Connection "
            "refused");
  EXPECT_EQ(Error::kind_name(told.kind), "connect");
}

TEST(ErrorConversions, HttpStatusCarriesStatusUrlAndBody) {
  // The description itself starts with "HTTP 401", and the prefix of the kind comes before it,
  // hence "HTTP error: HTTP 401".
  Error denied = http_status_error(401, "https://dx.example/api/auth/login", "denied");
  EXPECT_EQ(denied.kind, Error::Kind::Http);
  EXPECT_EQ(denied.to_string(), "HTTP error: HTTP 401 from https://dx.example/api/auth/login: denied");

  // A body that could not be read leaves an empty tail after ": ".
  Error unreadable = http_status_error(500, "https://dx.example/api/orders/single", "");
  EXPECT_EQ(unreadable.to_string(), "HTTP error: HTTP 500 from https://dx.example/api/orders/single: ");
}

TEST(ErrorConversions, TransportAndWebSocketTextsPassThrough) {
  Error transport =
      http_transport_error("Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server");
  EXPECT_EQ(transport.kind, Error::Kind::Http);
  EXPECT_EQ(transport.to_string(),
            "HTTP error: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server");
  Error ws = websocket_error("Handshake not finished");
  EXPECT_EQ(ws.kind, Error::Kind::WebSocket);
  EXPECT_EQ(ws.to_string(), "WebSocket error: Handshake not finished");
}

TEST(ErrorValue, MovesBetweenThreadsWithItsPayload) {
  Result<int> result = fail(Error::live_account_guard("X", true));
  std::string shown;
  // The result is moved into the closure, so the thread owns the error it reads. Capturing `shown`
  // by reference works because join() ends the thread before `shown` is read.
  std::thread([moved = std::move(result), &shown] { shown = moved.error().to_string(); }).join();
  EXPECT_NE(shown.find("paperMoney=Some(true)"), std::string::npos);
}

}  // namespace
}  // namespace tollvane
