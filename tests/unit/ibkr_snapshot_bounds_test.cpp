// The bounds of connect()'s snapshot steps, against an in-test gateway that answers some
// requests and leaves others unanswered, half answered or answered without end. Short
// limits keep the cases fast; the texts name the step and the limit.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_tws_gateway.hpp"
#include "ibkr/connect.hpp"
#include "log_capture.hpp"

namespace tollvane::ibkr {
namespace {

using namespace std::chrono_literals;
using tws::FakeGateway;
using tws::Fields;

// How the gateway treats the snapshot's requests.
struct Script {
  // The defaults finish each step with one position row, so a case sets only the member that
  // breaks its own step.
  bool answer_accounts = true;
  int position_rows = 1;
  bool end_positions = true;
  bool answer_open_orders = true;
  bool answer_summary = true;
};

// Each call gives the same row, for the account that the handler reports as managed.
Fields position_row() {
  return {"61", "3", "DU111",  "265598", "AAPL", "STK", "",   "0",
          "",   "",  "NASDAQ", "USD",    "AAPL", "NMS", "10", "150.0"};
}

// The handler holds its own copy of the script, because the gateway calls it after this function
// has returned.
FakeGateway::Handler handler_for(Script script) {
  return [script](FakeGateway& gateway, const Fields& fields) {
    const std::string& id = fields.at(0);
    if (id == "17" && script.answer_accounts) gateway.send({"15", "1", "DU111"});
    if (id == "61") {
      for (int i = 0; i < script.position_rows; ++i) gateway.send(position_row());
      // The end marker is separate from the rows: two rows with end_positions false make a reply
      // that starts but does not finish, while zero rows make silence.
      if (script.end_positions) gateway.send({"62", "1"});
    }
    if (id == "16" && script.answer_open_orders) gateway.send({"53", "1"});
    // Here 62 is a request, though the gateway sends 62 itself to end the positions; the meaning
    // depends on the direction. The reply repeats the request's own field 2.
    if (id == "62" && script.answer_summary) gateway.send({"64", "1", fields.at(2)});
  };
}

Config config_for(const FakeGateway& gateway) {
  Config config;
  config.broker.broker_type = BrokerType::Ibkr;
  // The .invalid domain is reserved and does not resolve, so only the gateway address can lead to
  // a connection.
  config.broker.base_url = "https://unused.invalid";
  config.broker.gateway_address = gateway.address();
  return config;
}

TEST(IbkrSnapshotBounds, EachStepFailsWithItsNameWhenTheGatewayDoesNotFinishIt) {
  struct Case {
    const char* name;
    Script script;
    std::size_t max_rows;
    std::string error;
  };
  // A cap of 100 stays far above the rows sent, so the time limit must end those cases. The cap
  // case sends six rows against five and keeps its end marker, so the rows alone break the bound.
  const std::vector<Case> cases = {
      {"silent after the next valid id",
       {.answer_accounts = false},
       100,
       "config error: Failed to get managed accounts: no reply to the managed accounts request within 300 "
       "ms"},
      {"silent after the positions request",
       {.position_rows = 0, .end_positions = false},
       100,
       "config error: no reply to the positions request within 300 ms"},
      {"positions without their end",
       {.position_rows = 2, .end_positions = false},
       100,
       "config error: the reply to the positions request did not end within 300 ms (2 messages arrived)"},
      {"more rows than the cap",
       {.position_rows = 6},
       5,
       "config error: the reply to the positions request went past 5 rows without its end"},
      {"silent after the open orders request",
       {.answer_open_orders = false},
       100,
       "config error: no reply to the open orders request within 300 ms"},
      {"silent after the account summary request",
       {.answer_summary = false},
       100,
       "config error: no reply to the account summary request within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway(handler_for(c.script));
    test::LogCapture logged;
    auto session = connect(config_for(gateway), SnapshotBounds{300ms, c.max_rows});
    logged.stop();
    // A session here ends the whole test, since the next line needs an error to read.
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().to_string(), c.error);
    // The failed result is still in scope, so the close cannot come from its destruction.
    EXPECT_TRUE(gateway.wait_for_disconnect()) << "the connection is closed after the failure";
  }
}

TEST(IbkrSnapshotBounds, ASnapshotWithinTheBoundsSucceeds) {
  FakeGateway gateway(handler_for(Script{.position_rows = 5}));
  test::LogCapture logged;
  // Five seconds leaves room for a slow run; the timeout cases use 300 ms because they must wait
  // it out.
  auto session = connect(config_for(gateway), SnapshotBounds{5s, 6});  // five rows and the end marker
  logged.stop();
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  // The five rows are identical, so this also shows that duplicates are not merged.
  EXPECT_EQ(session->state.positions.size(), 5u);
}

}  // namespace
}  // namespace tollvane::ibkr
