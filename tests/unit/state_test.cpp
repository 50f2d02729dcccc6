/*
 * Drives AppState through apply, one event at a time, and checks its public fields after each
 * step. Much depends on the current account: while there is none, order and position lists are
 * held per account, and an Accounts event that names one applies its lists and drops the rest.
 * Once an account is current, lists for others are discarded, while metrics are cached for each
 * named account and shown when it becomes current. The order of events is therefore part of each
 * test. Other tests cover how quotes merge, how rejections find their orders, and which lists are
 * replaced whole or entry by entry.
 */
#include "tollvane/state.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace tollvane {
namespace {

// The code is built from a.id because id has been moved from by then. It differs per account, so a
// test can tell that the whole listed account was taken and not just its id.
Account account(std::string id) {
  Account a;
  a.id = std::move(id);
  a.account_code = "code-" + a.id;
  return a;
}

// The arguments are code, id, instrument and status, each absent unless given. An absent code is
// not the same as an empty one, which the rejection tests rely on.
Order order(std::optional<std::string> code, std::optional<std::string> id = std::nullopt,
            std::optional<std::string> instrument = std::nullopt,
            std::optional<std::string> status = std::nullopt) {
  Order o;
  o.orderCode = std::move(code);
  o.orderId = std::move(id);
  o.instrument = std::move(instrument);
  o.status = std::move(status);
  return o;
}

Position position(std::optional<std::string> instrument_id,
                  std::optional<std::string> symbol = std::nullopt) {
  Position p;
  // Without an instrument id the key itself stays unset, which gives the tests a position that
  // cannot be looked up at all.
  if (instrument_id) p.positionKey = PositionKey{instrument_id, "code"};
  p.symbol = std::move(symbol);
  return p;
}

Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol,
                      std::optional<std::string> description = std::nullopt) {
  Instrument i;
  i.id = std::move(id);
  i.symbol = std::move(symbol);
  i.description = std::move(description);
  return i;
}

AccountMetrics metrics_with_equity(double equity) {
  AccountMetrics m;
  m.equity = equity;
  return m;
}

// Reduces a list to its order codes, so one comparison checks the number, the identity and the
// sequence of the orders.
std::vector<std::optional<std::string>> codes(const std::vector<Order>& orders) {
  std::vector<std::optional<std::string>> out;
  for (const auto& o : orders) out.push_back(o.orderCode);
  return out;
}

// A state on account "A" of the accounts A and B.
AppState state_on_a() {
  AppState state;
  state.apply(event::Accounts{{account("A"), account("B")}, account("A")});
  return state;
}

TEST(AppStateNew, StartsEmptyAndDisconnected) {
  AppState state;
  EXPECT_EQ(state.connection_status, "Disconnected");
  EXPECT_FALSE(state.connected);
  EXPECT_EQ(state.current_account_id(), std::nullopt);
  EXPECT_FALSE(state.metrics);
}

TEST(AppStateAccounts, HeldBackOrdersApplyForTheNamedAccountAndOthersAreDropped) {
  AppState state;
  state.apply(event::Orders{"A", {order("a1"), order("a2")}});
  state.apply(event::Orders{"B", {order("b1")}});
  EXPECT_TRUE(state.orders.empty());
  // Counts accounts, not orders: three orders are held, under the two keys A and B.
  EXPECT_EQ(state.pending_orders.size(), 2u);

  // Naming A does two things at once: a1 and a2 move into the shown list, and b1 is dropped along
  // with the rest of the held lists.
  state.apply(event::Accounts{{account("A"), account("B")}, account("A")});
  EXPECT_EQ(codes(state.orders), (std::vector<std::optional<std::string>>{"a1", "a2"}));
  EXPECT_TRUE(state.pending_orders.empty());

  // B's list is gone for good: switching to B later does not bring it back.
  state.apply(event::Accounts{{account("A"), account("B")}, account("B")});
  EXPECT_TRUE(state.orders.empty());
}

TEST(AppStateAccounts, HeldListsReplacedPerAccountAndDroppedWithoutCurrentAccount) {
  AppState state;
  state.apply(event::Orders{"A", {order("old")}});
  // A second list for the same account replaces the held one rather than adding to it, just as a
  // list for the current account would replace the shown one.
  state.apply(event::Orders{"A", {order("new")}});
  EXPECT_EQ(codes(state.pending_orders.at("A")), (std::vector<std::optional<std::string>>{"new"}));

  state.apply(event::Positions{"A", {position("1")}});
  // An accounts list that names no current account still ends the holding: the lists are dropped,
  // not kept for a later event.
  state.apply(event::Accounts{{account("A")}, std::nullopt});
  EXPECT_TRUE(state.pending_orders.empty());
  EXPECT_TRUE(state.pending_positions.empty());
  EXPECT_TRUE(state.orders.empty());
}

TEST(AppStateAccounts, HeldPositionsGetSymbolsFromKnownInstruments) {
  AppState state;
  // Two instruments can share the id 7 because the instrument list replaces by symbol, and these
  // symbols differ. The lookup by id must then choose between them.
  state.apply(event::Instruments{
      {instrument("7", "AAPL"), instrument("7", "SHADOWED"), instrument("8", std::nullopt)}});
  state.apply(event::Positions{
      "A", {position("7"), position("7", "KEEP"), position("9"), position("8"), position(std::nullopt)}});
  EXPECT_TRUE(state.positions.empty());

  state.apply(event::Accounts{{account("A")}, account("A")});
  ASSERT_EQ(state.positions.size(), 5u);
  EXPECT_EQ(state.positions[0].symbol, "AAPL");        // first instrument with the id wins
  EXPECT_EQ(state.positions[1].symbol, "KEEP");        // a symbol already there stays
  EXPECT_EQ(state.positions[2].symbol, std::nullopt);  // no instrument with id 9
  EXPECT_EQ(state.positions[3].symbol, std::nullopt);  // instrument without symbol
  EXPECT_EQ(state.positions[4].symbol, std::nullopt);  // no instrument id at all
}

TEST(AppStateAccounts, ChangeOfCurrentAccountClearsListsAndTakesCachedMetrics) {
  AppState state = state_on_a();
  // B's metrics arrive while A is current, so they only go to the cache; the change to B below
  // takes 200 from there.
  state.apply(event::Metrics{"B", metrics_with_equity(200)});
  state.apply(event::Metrics{"A", metrics_with_equity(100)});
  state.apply(event::Orders{"A", {order("a1")}});
  state.apply(event::Positions{"A", {position("1")}});

  // The same current account again changes nothing but the list.
  state.apply(event::Accounts{{account("A"), account("B"), account("C")}, account("A")});
  EXPECT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.accounts.size(), 3u);
  EXPECT_EQ(state.metrics->equity, 100.0);

  // The lists shown belong to A, so a new current account must clear them; otherwise A's orders
  // would stand under B until B's own list came.
  state.apply(event::Accounts{{account("A"), account("B")}, account("B")});
  EXPECT_TRUE(state.orders.empty());
  EXPECT_TRUE(state.positions.empty());
  EXPECT_EQ(state.metrics->equity, 200.0);
  EXPECT_EQ(state.current_account_id(), "B");

  // C is not in the list sent with it, yet B's metrics must not stay on show. This differs from
  // AccountSwitched, where an id missing from the list changes nothing.
  state.apply(event::Accounts{{account("A"), account("B")}, account("C")});
  EXPECT_FALSE(state.metrics);  // nothing cached for C

  // Losing the current account clears the metrics as well, so no numbers are left without an
  // account they belong to.
  state.apply(event::Accounts{{}, std::nullopt});
  EXPECT_EQ(state.current_account_id(), std::nullopt);
  EXPECT_FALSE(state.metrics);
}

TEST(AppStateLists, EmptyAccountIdReplacesListsEvenWithoutCurrentAccount) {
  AppState state;
  // An empty account id counts as matching the current account even when there is none, so the
  // list is shown at once instead of being held.
  state.apply(event::Orders{"", {order("x")}});
  EXPECT_EQ(codes(state.orders), (std::vector<std::optional<std::string>>{"x"}));
  state.apply(event::Positions{"", {position("1"), position("2")}});
  EXPECT_EQ(state.positions.size(), 2u);
  EXPECT_TRUE(state.pending_orders.empty());
}

TEST(AppStateLists, ListsForOtherAccountsAreDiscardedAndCurrentOnesReplaceWhole) {
  AppState state = state_on_a();
  state.apply(event::Orders{"A", {order("a1"), order("a2")}});
  // Lists are held only while no account is current. With A current, b1 is neither shown nor kept,
  // which the empty pending_orders confirms.
  state.apply(event::Orders{"B", {order("b1")}});
  EXPECT_EQ(codes(state.orders), (std::vector<std::optional<std::string>>{"a1", "a2"}));
  EXPECT_TRUE(state.pending_orders.empty());
  // An empty list is a real answer, meaning no orders, and clears the two shown before; it is not
  // taken as nothing to update.
  state.apply(event::Orders{"A", {}});
  EXPECT_TRUE(state.orders.empty());

  // The instrument comes first so that its symbol is known when the position arrives. Symbols are
  // filled in on this direct path too, not just for held positions.
  state.apply(event::Instruments{{instrument("5", "MSFT")}});
  state.apply(event::Positions{"A", {position("5")}});
  state.apply(event::Positions{"B", {position("6"), position("7")}});
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].symbol, "MSFT");
}

TEST(AppStateMetrics, NonCurrentMetricsOnlyCachedThenShownOnSwitch) {
  AppState state = state_on_a();
  state.apply(event::Metrics{"A", metrics_with_equity(1)});
  state.apply(event::Metrics{"B", metrics_with_equity(2)});
  EXPECT_EQ(state.metrics->equity, 1.0);
  // Unlike orders and positions, metrics of another account are kept, so a later switch can show
  // them without waiting for a new event.
  EXPECT_EQ(state.metrics_cache.at("B").equity, 2.0);

  state.apply(event::AccountSwitched{"B"});
  EXPECT_EQ(state.current_account_id(), "B");
  ASSERT_TRUE(state.metrics);
  EXPECT_EQ(state.metrics->equity, 2.0);
}

TEST(AppStateMetrics, AllValuesReplacedAndEmptyIdAppliesWithoutCaching) {
  AppState state = state_on_a();
  AccountMetrics full = metrics_with_equity(5);
  full.openPl = 1;
  state.apply(event::Metrics{"A", full});
  AccountMetrics partial;
  partial.stockBuyingPower = 9;
  // Metrics replace as a whole where quotes merge: equity 5 and openPl 1 are gone from the shown
  // metrics, leaving only the buying power of 9. With no account id there is no key to cache
  // under, so A's entry keeps the full set.
  state.apply(event::Metrics{"", partial});
  EXPECT_EQ(state.metrics, partial);  // absent values are absent now too
  EXPECT_EQ(state.metrics_cache.size(), 1u);
  EXPECT_EQ(state.metrics_cache.at("A"), full);
}

TEST(AppStateSwitch, UnknownAccountChangesNothing) {
  AppState state = state_on_a();
  state.apply(event::Metrics{"A", metrics_with_equity(1)});
  state.apply(event::Orders{"A", {order("a1")}});
  // Z is not in the accounts list, so there is no account to copy; the current account, its orders
  // and its metrics must all survive.
  state.apply(event::AccountSwitched{"Z"});
  EXPECT_EQ(state.current_account_id(), "A");
  EXPECT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.metrics->equity, 1.0);
}

TEST(AppStateSwitch, SameAccountKeepsListsButTakesCachedMetrics) {
  AppState state = state_on_a();
  state.apply(event::Orders{"A", {order("a1")}});
  state.apply(event::Positions{"A", {position("1")}});
  // Written straight to the field, past apply, so that the shown metrics and the cache disagree
  // and the test can see which one a switch uses.
  state.metrics = metrics_with_equity(42);  // not in the cache

  // Switching to the current account keeps its lists but still reads the cache. Nothing is cached
  // for A, so the 42 goes; after the next Metrics event the same switch brings back 7.
  state.apply(event::AccountSwitched{"A"});
  EXPECT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.positions.size(), 1u);
  EXPECT_FALSE(state.metrics);

  state.apply(event::Metrics{"A", metrics_with_equity(7)});
  state.metrics = metrics_with_equity(42);
  state.apply(event::AccountSwitched{"A"});
  EXPECT_EQ(state.metrics->equity, 7.0);
}

TEST(AppStateSwitch, OtherAccountClearsListsAndCopiesTheListedAccount) {
  AppState state = state_on_a();
  state.apply(event::Orders{"A", {order("a1")}});
  state.apply(event::AccountSwitched{"B"});
  EXPECT_TRUE(state.orders.empty());
  ASSERT_TRUE(state.current_account);
  // "code-B" can only come from the entry in the accounts list, as the event carries no more than
  // the id.
  EXPECT_EQ(state.current_account->account_code, "code-B");
}

TEST(AppStateSwitch, WithoutCurrentAccountIsNotSame) {
  AppState state;
  state.apply(event::Accounts{{account("A")}, std::nullopt});
  // The empty id puts an order on show while no account is current. Going from none to A counts as
  // a change, so that order must be cleared.
  state.apply(event::Orders{"", {order("x")}});
  state.apply(event::AccountSwitched{"A"});
  EXPECT_EQ(state.current_account_id(), "A");
  EXPECT_TRUE(state.orders.empty());
}

TEST(AppStateQuote, UpdatesMergeFieldByField) {
  AppState state;
  PriceQuote first;
  first.symbol = "AAPL";
  first.bid = 10;
  first.timestamp = 1;
  state.apply(event::Quote{first});
  PriceQuote second;
  second.symbol = "AAPL";
  second.ask = 11;
  // Only fields present in the update overwrite. The second quote has an ask of 11 but no bid, so
  // the merged quote keeps bid 10 and timestamp 1 from the first; last was in neither and stays
  // absent.
  state.apply(event::Quote{second});
  PriceQuote other;
  other.symbol = "MSFT";
  state.apply(event::Quote{other});

  const PriceQuote& merged = state.quotes.at("AAPL");
  EXPECT_EQ(merged.symbol, "AAPL");
  EXPECT_EQ(merged.bid, 10.0);
  EXPECT_EQ(merged.ask, 11.0);
  EXPECT_EQ(merged.last, std::nullopt);
  EXPECT_EQ(merged.timestamp, 1);
  // A symbol seen for the first time gets its own entry, equal to the quote as sent and with
  // nothing taken from AAPL.
  EXPECT_EQ(state.quotes.at("MSFT"), other);
}

// The rejection lists code, symbol and reason in that order. updated needs exactly one flag for
// each of the five orders the test sets up, in their sequence.
struct RejectionCase {
  const char* name;
  event::OrderRejection rejection;
  std::vector<bool> updated;  // per order of the fixture
};

class AppStateRejection : public testing::TestWithParam<RejectionCase> {};

TEST_P(AppStateRejection, SetsReasonOnEveryMatchingOrder) {
  AppState state = state_on_a();
  // The orders differ in what can match: "C1" is the code of the first and the id of the third,
  // XYZ and ABC each have working and rejected orders, and the third has no code at all.
  state.apply(event::Orders{"A",
                            {
                                order("C1", "1", "XYZ", "WORKING"),
                                order("C2", "2", "XYZ", "REJECTED"),
                                order(std::nullopt, "C1", "ABC", "REJECTED"),
                                order("C3", "3", "XYZ", "REJECTED"),
                                order("C4", "4", "ABC", "WORKING"),
                            }});
  const auto& c = GetParam();
  state.apply(event::OrderRejection{c.rejection});
  // Stops the test on a mismatch, because the loop indexes both vectors by the same i.
  ASSERT_EQ(state.orders.size(), c.updated.size());
  for (std::size_t i = 0; i < c.updated.size(); ++i) {
    // The orders start without a reason, so having one afterwards shows that this rejection set
    // it; orders that do not match must still have none.
    EXPECT_EQ(state.orders[i].rejectReason.has_value(), c.updated[i]) << c.name << " order " << i;
    if (c.updated[i]) {
      EXPECT_EQ(state.orders[i].rejectReason, c.rejection.reason);
    }
  }
}

// A code matches whatever the order's status, while a symbol matches only orders with status
// REJECTED. For {"nope", "ABC"} no code or id fits, so the third order is hit as a rejected ABC
// and the fifth is passed over as WORKING.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppStateRejection,
    testing::Values(
        // Code equal to an order code or an order id; both orders match.
        RejectionCase{"by code", {"C1", "", "no funds"}, {true, false, true, false, false}},
        RejectionCase{"by order id", {"4", "", "r"}, {false, false, false, false, true}},
        // Only rejected orders of that instrument, all of them.
        RejectionCase{"by symbol", {"", "XYZ", "r"}, {false, true, false, true, false}},
        // Unknown code: the symbol rule still applies per order.
        RejectionCase{"code misses, symbol hits", {"nope", "ABC", "r"}, {false, false, true, false, false}},
        RejectionCase{"nothing to match", {"", "", "r"}, {false, false, false, false, false}},
        RejectionCase{"symbol of working order only", {"", "QQQ", "r"}, {false, false, false, false, false}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "by order id" becomes
      // "by_order_id". Names must still differ after this, or registering the cases fails.
      std::string name = info.param.name;
      for (char& ch : name) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(AppStateInstruments, SameSymbolReplacedInPlaceAbsentSymbolsCountAsSame) {
  AppState state;
  // Four entries leave three: the second AAPL takes the place of the first at index 0, and the one
  // without a symbol lands at index 2.
  state.apply(event::Instruments{{instrument("1", "AAPL", "first"), instrument("2", "MSFT"),
                                  instrument("1", "AAPL", "second"), instrument("3", std::nullopt, "x")}});
  ASSERT_EQ(state.instruments.size(), 3u);
  EXPECT_EQ(state.instruments[0].description, "second");
  EXPECT_EQ(state.instruments[1].symbol, "MSFT");

  // Two absent symbols compare as equal, so id 4 replaces id 3 at index 2, while IBM is new and
  // goes to the end.
  state.apply(event::Instruments{{instrument("4", std::nullopt, "y"), instrument("5", "IBM")}});
  ASSERT_EQ(state.instruments.size(), 4u);
  EXPECT_EQ(state.instruments[2].id, "4");
  EXPECT_EQ(state.instruments[3].symbol, "IBM");
}

TEST(AppStateShortLocate, UpdatesReplaceByIdInPlaceOrAppend) {
  AppState state;
  auto request = [](std::string id, ShortLocateStatus status) {
    ShortLocateRequest r;
    r.id = std::move(id);
    r.status = status;
    return r;
  };
  state.apply(event::ShortLocateUpdate{request("1", ShortLocateStatus::Pending)});
  state.apply(event::ShortLocateUpdate{request("2", ShortLocateStatus::Pending)});
  // The third update has the id of the first, so it overwrites index 0 and the list keeps its
  // sequence 1, 2 instead of growing to three.
  state.apply(event::ShortLocateUpdate{request("1", ShortLocateStatus::Quoted)});
  ASSERT_EQ(state.short_locate_requests.size(), 2u);
  EXPECT_EQ(state.short_locate_requests[0].id, "1");
  EXPECT_EQ(state.short_locate_requests[0].status, ShortLocateStatus::Quoted);
  EXPECT_EQ(state.short_locate_requests[1].id, "2");

  state.apply(event::ShortLocateDestinations{{"X", "Y"}});
  // Destinations have no such merging: the new list replaces the old, so X and Y are gone.
  state.apply(event::ShortLocateDestinations{{"Z"}});
  EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"Z"}));
}

TEST(AppStateSettings, RoutesAndSettingsAreReplacedWhole) {
  AppState state;
  state.apply(event::DefaultRoutes{{{"1", {{"STOCK", "R1"}}}}});
  // The outer key "1" is missing from the second event, so its routes go. Both maps are taken as
  // sent, not merged key by key.
  state.apply(event::DefaultRoutes{{{"2", {{"STOCK", "R2"}}}}});
  EXPECT_EQ(state.default_routes.size(), 1u);
  EXPECT_EQ(state.default_routes.at("2").at("STOCK"), "R2");
  state.apply(event::UserSettings{{{"a", "1"}, {"b", "2"}}});
  state.apply(event::UserSettings{{{"c", "3"}}});
  EXPECT_EQ(state.user_settings, (std::map<std::string, std::string>{{"c", "3"}}));
}

TEST(AppStateQueries, CurrentAccountAndUserRoute) {
  AppState state;
  // With no current account, any id counts as the current one; once there is one, only its own id
  // and the empty id do.
  EXPECT_TRUE(state.is_current_account("anything"));
  EXPECT_FALSE(state.has_user_route());
  // The key is made up of the prefix, the account id, a space and "STOCK". It can match only once
  // a current account supplies the id.
  state.apply(event::UserSettings{{{"DEFAULT_ORDER_ROUTE_123 STOCK", "R"}}});
  EXPECT_FALSE(state.has_user_route());  // no current account yet

  state.apply(event::Accounts{{account("123")}, account("123")});
  EXPECT_TRUE(state.has_user_route());
  EXPECT_TRUE(state.is_current_account(""));
  EXPECT_TRUE(state.is_current_account("123"));
  // The comparison is on the whole id, so "12" does not pass as the start of "123".
  EXPECT_FALSE(state.is_current_account("12"));

  // Replaces the settings, so the matching key from before is gone. Neither new key counts: one
  // has the right account but OPTION, the other has STOCK but account 12.
  state.apply(
      event::UserSettings{{{"DEFAULT_ORDER_ROUTE_123 OPTION", "R"}, {"DEFAULT_ORDER_ROUTE_12 STOCK", "R"}}});
  EXPECT_FALSE(state.has_user_route());
}

TEST(AppStateHeartbeat, ChangesNothing) {
  AppState state = state_on_a();
  state.apply(event::Orders{"A", {order("a1")}});
  state.apply(event::Heartbeat{});
  EXPECT_EQ(state.current_account_id(), "A");
  EXPECT_EQ(state.orders.size(), 1u);
}

}  // namespace
}  // namespace tollvane
