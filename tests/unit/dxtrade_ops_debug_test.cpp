// The DXtrade handle's debug lines, with TOLLVANE_DEBUG set for this whole program (the
// switch is read once per process, so it is set before anything runs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "dxtrade/handle.hpp"
#include "dxtrade_sim.hpp"
#include "dxtrade_sim_session.hpp"
#include "log_capture.hpp"
#include "shared_simulator_suite.hpp"

namespace tollvane::dxtrade {
namespace {

using test::DxTradeSim;

// Runs with the other namespace-scope initialisers, ahead of the tests. The last argument of
// setenv overwrites a value from the shell, and the constant keeps whether the call worked, for
// SetUp to check.
const bool kDebugSet = [] { return ::setenv("TOLLVANE_DEBUG", "1", 1) == 0; }();

// Every test starts with a reset simulator and a handle of its own, so a failure forced by one
// test does not shape the lines of the next.
class DxTradeOpsDebugTest : public test::SharedSimulatorSuite<DxTradeOpsDebugTest, DxTradeSim> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test compares log text
    // while the switch is off or the simulator is absent.
    ASSERT_TRUE(kDebugSet);
    ASSERT_TRUE(debug_enabled());
    ASSERT_NE(sim_, nullptr);
    sim_->reset();
    dx_ = test::sim_handle(*sim_);
  }
  // The debug lines print full URLs, and the simulator's address is only known at run time, so the
  // expected text is built from it.
  std::string url(const std::string& path) const { return sim_->url() + path; }

  std::shared_ptr<DxTradeHandle> dx_;
};

TEST_F(DxTradeOpsDebugTest, QuoteSubscriptionLines) {
  test::LogCapture logged;
  ASSERT_TRUE(dx_->subscribe_quotes({"AAPL"}).has_value());
  std::string err = logged.take();
  // Comparing the whole text fixes the order as well: the instruments request and its response are
  // logged before the marketdata request goes out.
  EXPECT_EQ(err, "[instruments] PUT " + url("/api/instruments/subscribeInstrumentSymbols") +
                     " body={\"instruments\":[\"AAPL\"]}\n"
                     "[instruments] subscribe response: {\"subscribed\": [\"AAPL\"]}\n"
                     "[quotes] PUT " +
                     url("/api/marketdata") +
                     " body={\"symbolsToAdd\":[\"AAPL\"],\"symbolsToRemove\":[]}\n"
                     "[quotes] marketdata subscribe response: {}\n");

  // With both targets refusing, the call still succeeds. The second failure line shows that
  // marketdata is tried after the first refusal.
  sim_->configure({{"fail", {{"instruments/subscribeInstrumentSymbols", 500}, {"marketdata", 500}}}});
  ASSERT_TRUE(dx_->subscribe_quotes({"AAPL"}).has_value());
  err = logged.take();
  EXPECT_NE(err.find("[instruments] subscribe failed: HTTP status 500 returned by " +
                     url("/api/instruments/subscribeInstrumentSymbols") + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[quotes] marketdata subscribe failed: HTTP status 500 returned by " +
                     url("/api/marketdata") + "\n"),
            std::string::npos)
      << err;
}

TEST_F(DxTradeOpsDebugTest, HistoryLines) {
  test::LogCapture logged;
  ASSERT_TRUE(dx_->request_order_history(10, 20).has_value());
  EXPECT_EQ(logged.take(), "[orders] POST " + url("/api/orders/historyToOrders?from=10&to=20") +
                               "\n[orders] historyToOrders request accepted\n");

  sim_->configure({{"fail", {{"orders/historyToOrders", 404}}}});
  ASSERT_TRUE(dx_->request_order_history(10, 20).has_value());
  std::string target = url("/api/orders/historyToOrders?from=10&to=20");
  // take() also empties the capture, so this exact comparison sees the second request alone.
  EXPECT_EQ(logged.take(), "[orders] POST " + target +
                               "\n[orders] historyToOrders failed: HTTP status 404 returned by " + target +
                               "\n");
}

TEST_F(DxTradeOpsDebugTest, ShortLocateLines) {
  test::LogCapture logged;
  ASSERT_TRUE(dx_->request_short_locate("GME", 100).has_value());
  std::string err = logged.take();
  std::string issue = url("/api/shortlocate/issue?accountId=10001&symbol=GME&quantity=100");
  // Only the start is compared, because the order id in the reply is the simulator's choice.
  EXPECT_TRUE(err.starts_with("[sls] POST " + issue + "\n[sls] issue response: {\"orderId\": ")) << err;

  // An accept that works logs its request line and no response line.
  ASSERT_TRUE(dx_->accept_short_locate("7001").has_value());
  EXPECT_EQ(
      logged.take(),
      "[sls] POST " + url("/api/shortlocate/accept?accountId=10001&shortLocateOrderId=7001") + " (accept)\n");

  auto declined = dx_->decline_short_locate("nope");
  err = logged.take();
  ASSERT_FALSE(declined.has_value());
  std::string decline = url("/api/shortlocate/decline?accountId=10001&locateId=nope");
  // The log line and the returned error share the same detail and differ in the text before it.
  EXPECT_EQ(err, "[sls] POST " + decline + " (decline)\n[sls] decline failed: HTTP status 404 returned by " +
                     decline + "\n");
  EXPECT_EQ(declined.error().message, "Short locate decline failed: HTTP status 404 returned by " + decline);

  auto refused = dx_->accept_short_locate("nope");
  err = logged.take();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(err.find("[sls] accept failed: HTTP status 404 returned by "), std::string::npos) << err;

  sim_->configure({{"fail", {{"shortlocate/issue", 500}}}});
  auto issue_refused = dx_->request_short_locate("GME", 1);
  err = logged.take();
  ASSERT_FALSE(issue_refused.has_value());
  EXPECT_NE(err.find("[sls] issue failed: HTTP status 500 returned by "), std::string::npos) << err;
}

}  // namespace
}  // namespace tollvane::dxtrade
