// connect() of the Interactive Brokers back end: the hint rule, the process-wide client-id
// counter, and the snapshot it builds, against the IB gateway simulator.

#include "ibkr/connect.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "closed_port.hpp"
#include "ib_sim.hpp"
#include "ibkr/convert.hpp"
#include "log_capture.hpp"
#include "shared_simulator_suite.hpp"
#include "tollvane/ibkr.hpp"

namespace tollvane::ibkr {
namespace {

// The expected hints are written out in full instead of being taken from the code under test, so a
// change of wording there shows up as a failure. Each begins with a space and a dash because the
// hint is appended to the text of a connection error.
const std::string kRejected =
    " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check "
    "that "
    "TWS is running and API connections are enabled.";
const std::string kClientIdInUse =
    " \u2014 another program (or a running `tollvane-cli watch`) is connected with this client id: close it, "
    "or set another number as client_id in the [broker] section of the configuration.";
const std::string kNotRunning = " \u2014 is TWS/Gateway running and accepting API connections?";

TEST(ConnectFailureHint, SearchesThePhrasesInOrder) {
  struct Case {
    std::string text;
    std::string hint;
  };
  // The order of the rules decides, not the place of a phrase in the text: "Connection refused
  // after connection reset" has "refused" first, yet gets the rejection hint. The error 326 rule
  // looks at the beginning of the text, so the same words quoted after "refused: " give no hint. A
  // text that matches no rule gives an empty hint.
  const std::vector<Case> cases = {
      {"failed to fill whole buffer", kRejected},
      {"connection reset by the gateway during the API handshake", kRejected},
      {"Connection refused", kNotRunning},
      {"cannot connect to 127.0.0.1 port 1: Connection refused", kNotRunning},
      {"No connection could be made", kNotRunning},
      // The first rule wins when several phrases occur.
      {"Connection refused after connection reset", kRejected},
      // Case-sensitive substrings only.
      {"Connection Reset", ""},
      {"connection refused", ""},
      {"no connection", ""},
      // The gateway's own refusal of a client id in use names the setting to change.
      {"TWS error 326: Unable to connect as the client id is already in use.", kClientIdInUse},
      {"refused: TWS error 326: quoted later", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_failure_hint(c.text), c.hint) << c.text;
  // size() counts bytes, and the dash takes three of them in UTF-8: 58 bytes are 56 characters.
  EXPECT_EQ(kRejected.size(), 152u);
  EXPECT_EQ(kNotRunning.size(), 58u);
}

// The client-id counter lasts as long as the process and the simulator is shared by the tests, so
// traces of earlier tests are still there. The tests therefore read the counter or the simulator's
// record number first and compare relative to it.
class IbkrConnectTest : public test::SharedSimulatorSuite<IbkrConnectTest, test::IbSim> {
 protected:
  // A fatal failure in SetUp() makes GoogleTest skip the test body, which is why the bodies can
  // use sim_ without checking it.
  void SetUp() override { ASSERT_NE(sim_, nullptr); }

  // connect() with its standard-error lines.
  static Result<BrokerSession> connect_capturing(const Config& config, std::string& lines) {
    // Capturing starts just before connect() and stops right after it, so `lines` holds the output
    // of this one call and replaces that of the call before.
    test::LogCapture logged;
    auto session = connect(config);
    lines = logged.stop();
    return session;
  }

  // The client ids of the START_API messages received after `since`.
  static std::vector<std::string> started_client_ids(long since) {
    std::vector<std::string> ids;
    // `since` is a value of seq() read before the connections under test; starting at the next
    // number leaves out the START_API messages of earlier tests. Field 2 of the message is the
    // client id.
    for (const auto& record : sim_->records("START_API", since + 1))
      ids.push_back(test::fields_of(record).at(2));
    return ids;
  }
};

// The id sent is the configured number plus the counter, which goes up by one per connection.
// Starting from a counter of 0, the three connections send 7, 8 and 2003.
TEST_F(IbkrConnectTest, EachConnectionTakesTheNextClientId) {
  const int32_t offset = CLIENT_ID_OFFSET.load();
  const long before = sim_->seq();
  Config config = test::ibkr_config(*sim_);
  config.broker.client_id = 7;
  std::string lines;
  auto first = connect_capturing(config, lines);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(lines, "[ibkr] connecting to " + sim_->address() + " with client_id=" +
                       std::to_string(7 + offset) + "\n[ibkr] connected successfully (server_version=200)\n");
  auto second = connect_capturing(config, lines);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  // Without a configured id the base is 2001. The counter is not started again for the new base,
  // so the two earlier connections still add 2.
  config.broker.client_id.reset();
  auto third = connect_capturing(config, lines);
  ASSERT_TRUE(third.has_value()) << third.error().to_string();
  EXPECT_EQ(started_client_ids(before),
            (std::vector<std::string>{std::to_string(7 + offset), std::to_string(8 + offset),
                                      std::to_string(2001 + offset + 2)}));
}

// The counter moves on when an attempt is made, whatever its outcome, so the next attempt gets a
// fresh id even after a failure.
TEST_F(IbkrConnectTest, AFailedAttemptStillUsesUpItsClientId) {
  const int32_t offset = CLIENT_ID_OFFSET.load();
  const int port = test::closed_loopback_port();
  Config config = test::ibkr_config(*sim_);
  config.broker.gateway_address = "127.0.0.1:" + std::to_string(port);
  std::string lines;
  auto failed = connect_capturing(config, lines);
  ASSERT_FALSE(failed.has_value());
  const std::string text = failed.error().to_string();
  // The middle of the message is the system's own wording of the failure, so the test pins the
  // start, the phrase that selects the hint, and the hint at the end.
  const std::string prefix =
      "config error: Failed to connect to TWS/Gateway at 127.0.0.1:" + std::to_string(port) +
      " (client_id=" + std::to_string(2001 + offset) + "): ";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(kNotRunning)) << text;
  EXPECT_EQ(failed.error().kind, Error::Kind::Connect);  // shown as a config error, failed to connect
  EXPECT_EQ(lines, "[ibkr] connecting to 127.0.0.1:" + std::to_string(port) +
                       " with client_id=" + std::to_string(2001 + offset) + "\n");
  EXPECT_EQ(CLIENT_ID_OFFSET.load(), offset + 1);
}

// The connector remembers the id across calls, unlike connect(), which takes a new one each time.
TEST_F(IbkrConnectTest, AReconnectionKeepsTheClientIdOfTheFirstConnection) {
  const long before = sim_->seq();
  Config config = test::ibkr_config(*sim_);
  config.broker.client_id = 31;
  auto connector = reconnecting_connector();
  std::vector<std::string> ids;
  for (const char* account : {"DU1234567", "U7654321"}) {  // a reconnection, then an account switch
    config.account.id = account;
    // U7654321 does not begin with DU and so counts as a live account; the flag allows the second
    // round to use it.
    config.account.allow_live = true;
    auto session = connector(config);
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    EXPECT_EQ(session->state.current_account_id(), account);
    // Closing the session gives the id back. If it stayed open, the next round would be refused
    // with error 326, as the next test shows.
    session->handle->disconnect();
  }
  const auto started = started_client_ids(before);
  ASSERT_EQ(started.size(), 2u);
  // The two ids are compared with each other, because the number itself depends on how far the
  // process-wide counter has gone.
  EXPECT_EQ(started[0], started[1]);
}

TEST_F(IbkrConnectTest, AReconnectionWhileTheFirstConnectionStillHoldsItsIdFailsWithTheGatewaysWord) {
  Config config = test::ibkr_config(*sim_);
  auto connector = reconnecting_connector();
  auto first = connector(config);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = connector(config);  // the first is still open: error 326, tried again, then given up
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().to_string().find("TWS error 326"), std::string::npos)
      << second.error().to_string();
  // The first session has to stay open until here: closing it earlier would free the id that the
  // second attempt must find in use.
  first->handle->disconnect();
}

TEST_F(IbkrConnectTest, SnapshotOfTheChosenAccount) {
  std::string lines;
  auto session = connect_capturing(test::ibkr_config(*sim_), lines);
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  const AppState& state = session->state;

  ASSERT_EQ(state.accounts.size(), 2u);
  EXPECT_EQ(state.accounts[0], account_from_ibkr("DU1234567"));
  EXPECT_EQ(state.accounts[1].paper_money, false);
  ASSERT_TRUE(state.current_account.has_value());
  EXPECT_EQ(state.current_account->id, "DU1234567");

  ASSERT_EQ(state.positions.size(), 3u);  // the zero position and the other account's are left out
  const Position& aapl = state.positions[0];
  // The uid joins account id and contract id. The cost is quantity times average cost: 100 x
  // 150.25 = 15025.
  EXPECT_EQ(aapl.uid, "DU1234567-265598");
  EXPECT_EQ(aapl.quantity, 100.0);
  EXPECT_EQ(aapl.cost, 15025.0);
  EXPECT_EQ(aapl.costBasis, 150.25);
  EXPECT_EQ(aapl.positionKey, (PositionKey{"265598", "AAPL"}));

  // The gateway lists order 13 of U7654321 too (one login, two accounts): left out.
  ASSERT_EQ(state.orders.size(), 2u);
  EXPECT_EQ(state.orders[0].orderId, "11");
  EXPECT_EQ(state.orders[0].filledQuantity, 20.0);  // its status came first
  EXPECT_EQ(state.orders[0].remainingQuantity, 30.0);
  EXPECT_EQ(state.orders[0].averagePrice, 139.95);
  EXPECT_EQ(state.orders[1].orderId, "12");
  EXPECT_EQ(state.orders[1].filledQuantity, 0.0);  // its status came after it, and is kept
  EXPECT_EQ(state.orders[1].remainingQuantity, 10.0);
  EXPECT_EQ(state.orders[1].status, "PENDING");
  for (const Order& order : state.orders) EXPECT_EQ(order.account, "DU1234567");

  ASSERT_TRUE(state.metrics.has_value());
  const AccountMetrics& m = *state.metrics;
  EXPECT_EQ(m.netLiquidation, 1012345.67);
  EXPECT_EQ(m.equity, 1010000.0);
  EXPECT_EQ(m.openPl, 5201.23);      // the last UnrealizedPnL row: BASE
  EXPECT_EQ(m.dayClosedPl, -250.0);  // RealizedPnL
  EXPECT_EQ(m.maintenanceMargin, 32469.13);
  // These are checks for presence, not for value, so a made-up zero would fail here too.
  EXPECT_FALSE(m.settledFunds || m.dayNetPl || m.dayOpenPl);
  EXPECT_NE(session->streamer, nullptr);
  EXPECT_EQ(session->handle->broker_name(), "ibkr");
}

// Failing to fetch the open orders is only logged and connect() carries on; the lost connection
// becomes an error at the next step, the order stream.
TEST_F(IbkrConnectTest, AConnectionLostDuringTheSnapshotFailsAtTheOrderStream) {
  ASSERT_TRUE(sim_->control("fault drop-mid-positions=1").value("ok", false));
  std::string lines;
  auto session = connect_capturing(test::ibkr_config(*sim_), lines);
  // The fault is cleared before the assertions, since a failing ASSERT leaves the test at once and
  // would leave the shared simulator dropping connections for later tests.
  sim_->control("unfault drop-mid-positions");
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(session.error().to_string().starts_with("config error: Failed to start order update stream: "))
      << session.error().to_string();
  EXPECT_NE(lines.find("[ibkr] failed to fetch open orders: "), std::string::npos) << lines;
}

}  // namespace
}  // namespace tollvane::ibkr
