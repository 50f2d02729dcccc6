// The account state's debug lines, with TOLLVANE_DEBUG switched on for this program.
#include <gtest/gtest.h>

#include <cstdlib>

#include "log_capture.hpp"
#include "tollvane/log.hpp"
#include "tollvane/state.hpp"

namespace tollvane {
namespace {

// Set before main so the switch, read once on first use, is on for every test here.
const bool debug_switched_on = [] { return ::setenv("TOLLVANE_DEBUG", "1", 1) == 0; }();

// Captures just the lines of this one event: the capture starts right before apply and stops right
// after it. Events applied directly on the state, as setup, stay out of the compared text.
std::string lines_of(AppState& state, BrokerEvent event) {
  test::LogCapture logged;
  state.apply(std::move(event));
  return logged.stop();
}

Account account(std::string id) {
  Account a;
  a.id = std::move(id);
  return a;
}

TEST(AppStateDebugLines, AccountsSwitchAndMetrics) {
  // Checked first, since without the switch each comparison below would fail for a reason that has
  // nothing to do with the state.
  ASSERT_TRUE(debug_switched_on);
  ASSERT_TRUE(log::debug_enabled());
  AppState state;
  // No account is current yet, so the two orders are held for A. The Accounts event then makes A
  // current and reports them as applied.
  state.apply(event::Orders{"A", {Order{}, Order{}}});
  EXPECT_EQ(lines_of(state, event::Accounts{{account("A"), account("B")}, account("A")}),
            "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
            "[state] Account changed — metrics_cached=false\n"
            "[state] Applying 2 buffered orders for account A\n");

  AccountMetrics metrics;
  // Whole numbers are logged with a decimal, 1000 as 1000.0, and absent values as None.
  metrics.equity = 1000;
  metrics.stockBuyingPower = 2500.5;
  EXPECT_EQ(lines_of(state, event::Metrics{"A", metrics}),
            "[state] ACCOUNT_METRICS accountId=\"A\" current=Some(\"A\") matches=true\n"
            "[state] Metrics values: equity=Some(1000.0) bp=Some(2500.5) openPl=None dayRpl=None\n");
  // B is not current, so the values line is missing. The metrics are cached all the same, which
  // the switch to B below shows with metrics_cached=true.
  EXPECT_EQ(lines_of(state, event::Metrics{"B", metrics}),
            "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"A\") matches=false\n");

  EXPECT_EQ(lines_of(state, event::AccountSwitched{"B"}),
            "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=B\n"
            "[state] Switched to account B, same=false, metrics_cached=true\n");
  // Q is in no accounts list, so the lookup fails and no "Switched" line follows. The old account
  // reads B, which proves the switch before it took effect.
  EXPECT_EQ(lines_of(state, event::AccountSwitched{"Q"}),
            "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=Q\n"
            "[state] ACCOUNT_SWITCHED: account Q not found in accounts list\n");
}

TEST(AppStateDebugLines, OtherEvents) {
  AppState state;
  Instrument instrument;
  instrument.symbol = "AAPL";
  instrument.additionalFields = std::map<std::string, std::string>{{"k", "v"}};
  // One line per instrument, in the order of the list; the second has no fields set and prints
  // None for both.
  EXPECT_EQ(lines_of(state, event::Instruments{{instrument, Instrument{}}}),
            "[state] INSTRUMENT sym=Some(\"AAPL\") additionalFields=Some({\"k\": \"v\"})\n"
            "[state] INSTRUMENT sym=None additionalFields=None\n");

  PriceQuote quote;
  quote.symbol = "AAPL";
  quote.bid = 10;
  quote.last = 10.25;
  EXPECT_EQ(lines_of(state, event::Quote{quote}),
            "[state] PRICE_UPDATE symbol=AAPL bid=Some(10.0) ask=None last=Some(10.25)\n");

  EXPECT_EQ(lines_of(state, event::ShortLocateDestinations{{"X", "Y"}}),
            "[state] SHORT_LOCATE_DESTINATIONS: [\"X\", \"Y\"]\n");
  ShortLocateRequest request;
  request.id = "9";
  request.symbol = "AAPL";
  request.status = ShortLocateStatus::Quoted;
  EXPECT_EQ(lines_of(state, event::ShortLocateUpdate{request}),
            "[state] SHORT_LOCATE_UPDATE: id=9 symbol=AAPL status=Quoted\n");
  EXPECT_EQ(lines_of(state, event::OrderRejection{"C1", "AAPL", "no funds"}),
            "[state] ORDER_REJECTION: code=C1 symbol=AAPL reason=no funds\n");
  // The braces nest an outer map of "1" to an inner map of "STOCK" to "R", and the line prints
  // both levels.
  EXPECT_EQ(lines_of(state, event::DefaultRoutes{{{"1", {{"STOCK", "R"}}}}}),
            "[state] DEFAULT_ROUTES: {\"1\": {\"STOCK\": \"R\"}}\n");
  // Only the number of keys is logged, not the settings themselves.
  EXPECT_EQ(lines_of(state, event::UserSettings{{{"a", "1"}, {"b", "2"}}}),
            "[state] USER_SETTINGS: 2 keys\n");
  EXPECT_EQ(lines_of(state, event::Heartbeat{}), "");

  // No Accounts event has come in this test so far, so the position is held for Z until the next
  // one. As no orders are held, only the positions line appears.
  Position held;
  held.positionKey = PositionKey{"1", std::nullopt};
  state.apply(event::Positions{"Z", {held}});
  EXPECT_EQ(lines_of(state, event::Accounts{{account("Z")}, account("Z")}),
            "[state] ACCOUNTS: old_current=None new_current=Some(\"Z\") available=1\n"
            "[state] Account changed — metrics_cached=false\n"
            "[state] Applying 1 buffered positions for account Z\n");
}

}  // namespace
}  // namespace tollvane
