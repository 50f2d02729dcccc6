// What the live screen keeps besides the account state: the session's equity line across an
// account switch, the watchlist's change column, and the event log's order lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "tui/watch_model.hpp"

namespace tollvane::cli::tui {
namespace {

const SteadyTime kNow{};

Account paper(const char* id) {
  Account account;
  account.id = id;
  account.paper_money = true;
  return account;
}

AppState snapshot(const char* account_id, double equity) {
  AppState state;
  state.accounts = {paper("10001"), paper("10002")};
  state.current_account = paper(account_id);
  AccountMetrics metrics;
  metrics.equity = equity;
  state.metrics = metrics;
  return state;
}

event::Metrics equity_of(const char* account_id, double equity) {
  AccountMetrics metrics;
  metrics.equity = equity;
  return event::Metrics{account_id, metrics};
}

// The change "this session" is the current account's: a switch starts the line afresh, so
// the second account's equity is never taken as a change from the first's.
TEST(WatchModel, EquityLineStartsAgainAtAnAccountSwitch) {
  WatchModel model;
  model.reset_state(snapshot("10001", 102'345.67), kNow);
  model.apply(equity_of("10001", 102'400.00), kNow);
  EXPECT_EQ(model.equity_history, (std::vector<double>{102'345.67, 102'400.00}));

  model.reset_state(snapshot("10002", 10'250.00), kNow);  // the switch reconnects
  EXPECT_EQ(model.equity_history, (std::vector<double>{10'250.00}));
  model.apply(equity_of("10002", 10'300.00), kNow);
  EXPECT_EQ(model.equity_history, (std::vector<double>{10'250.00, 10'300.00}));

  model.reset_state(snapshot("10002", 10'310.00), kNow);  // a reconnection to the same account
  EXPECT_EQ(model.equity_history, (std::vector<double>{10'250.00, 10'300.00, 10'310.00}));

  model.apply(event::AccountSwitched{"10001"}, kNow);  // a switch the broker announces
  EXPECT_TRUE(model.equity_history.size() <= 1) << model.equity_history.size();
}

event::Quote last_trade(const char* symbol, double last) {
  PriceQuote quote;
  quote.symbol = symbol;
  quote.last = last;
  return event::Quote{quote};
}

// No change is shown before the price has moved from the session's first one.
TEST(WatchModel, ChangeOnlyOnceThePriceMovedFromTheFirst) {
  WatchModel model;
  model.reset_state(snapshot("10001", 1.0), kNow);
  EXPECT_FALSE(model.session_change("AAPL"));
  model.apply(last_trade("AAPL", 189.52), kNow);
  EXPECT_FALSE(model.session_change("AAPL"));
  model.apply(last_trade("AAPL", 189.52), kNow);
  EXPECT_FALSE(model.session_change("AAPL"));
  model.apply(last_trade("AAPL", 190.02), kNow);
  ASSERT_TRUE(model.session_change("AAPL"));
  EXPECT_NEAR(*model.session_change("AAPL"), 0.50, 1e-9);
  model.apply(last_trade("AAPL", 189.52), kNow);  // back where it began: a real zero now
  ASSERT_TRUE(model.session_change("AAPL"));
  EXPECT_NEAR(*model.session_change("AAPL"), 0.0, 1e-9);
}

// The log names a sell by its side and its size, as the orders panel does (a DXtrade order
// without legs carries a signed quantity, a leg may too).
TEST(WatchModel, OrderLinesShowTheSizeWithoutItsSign) {
  WatchModel model;
  model.reset_state(snapshot("10001", 1.0), kNow);
  Order top;
  top.orderId = "900012";
  top.side = "SELL";
  top.status = "REJECTED";  // a status the event log shows (working ones go to the debug log)
  top.instrument = "AAPL";
  top.quantity = -1;
  Order leg = top;
  leg.orderId = "900013";
  leg.quantity.reset();
  OrderLeg signed_leg;
  signed_leg.instrument = "AAPL";
  signed_leg.quantity = -2;
  leg.legs = std::vector<OrderLeg>{signed_leg};
  model.apply(event::Orders{"10001", {top, leg}}, kNow);
  std::vector<std::string> lines;
  for (const LogEntry& entry : model.log) lines.push_back(entry.text);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "order 900012 SELL 1 AAPL REJECTED"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "order 900013 SELL 2 AAPL REJECTED"), lines.end());
}

}  // namespace
}  // namespace tollvane::cli::tui
