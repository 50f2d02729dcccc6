// Conversions from TWS API records to the broker-neutral records.

#include "ibkr/convert.hpp"
#include "ibkr/order_book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tollvane::ibkr {
namespace {

// A status is first compared with the table as a whole word; only a word that is not found there
// is upper-cased.
TEST(NormalizeOrderStatus, MapsEveryTwsStatusWordAndUpperCasesTheRest) {
  struct Case {
    std::string tws;
    std::string normalized;
  };
  // "FILLED" is not a TWS spelling and gets its result from upper-casing, while "Filled" gets the
  // same one from the table. The literals with \xFF are split in two because a hex escape takes in
  // every hex digit that follows, so an adjoining "b" would become part of the number. The final
  // \xC3 begins a two-byte UTF-8 sequence that never ends, and must survive as it is.
  const std::vector<Case> cases = {
      {"ApiPending", "PENDING"},
      {"PendingSubmit", "PENDING"},
      {"PreSubmitted", "PENDING"},
      {"Submitted", "WORKING"},
      {"Filled", "FILLED"},
      {"Cancelled", "CANCELLED"},
      {"ApiCancelled", "CANCELLED"},
      {"Inactive", "REJECTED"},
      // Exact, case-sensitive comparison: other spellings are merely upper-cased.
      {"submitted", "SUBMITTED"},
      {"FILLED", "FILLED"},
      {"PendingCancel", "PENDINGCANCEL"},
      {"Weird", "WEIRD"},
      {"", ""},
      // Full Unicode case mapping: one code point may become several.
      {"straße", "STRASSE"},
      {"ﬁlled", "FILLED"},
      {"ǆ", "Ǆ"},
      {"ŉ", "ʼN"},
      {"çà ïñ", "ÇÀ ÏÑ"},
      {"ΐ", "\u0399\u0308\u0301"},  // U+0390 becomes three code points
      // Bytes that are not UTF-8 pass through unchanged around the mapped ones.
      {std::string("a\xFF"
                   "b\xC3"),
       std::string("A\xFF"
                   "B\xC3")},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_order_status(c.tws), c.normalized) << c.tws;
}

TEST(NormalizeOrderFields, OrderTypeTimeInForceAndSideTables) {
  // The three tables treat an unknown word differently. An order type that is not listed passes
  // through unchanged, case included, so "TRAIL" and "mkt" stay as they are.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"MKT", "MARKET"},
      {"LMT", "LIMIT"},
      {"STP", "STOP_MARKET"},
      {"STP LMT", "STOP_LIMIT"},
      {"TRAIL", "TRAIL"},
      {"mkt", "mkt"},
      {"", ""},
  };
  for (const auto& [tws, normalized] : types) EXPECT_EQ(normalize_order_type(tws), normalized) << tws;

  // A time in force outside GTC, IOC, GTD and FOK becomes DAY, the empty text and lower-case "gtc"
  // among them.
  const std::vector<std::pair<std::string, std::string>> tifs = {
      {"GTC", "GTC"}, {"IOC", "IOC"}, {"GTD", "GTD"}, {"DAY", "DAY"}, {"OPG", "DAY"},
      {"FOK", "FOK"}, {"DTC", "DAY"}, {"AUC", "DAY"}, {"gtc", "DAY"}, {"", "DAY"},
  };
  for (const auto& [tws, normalized] : tifs) EXPECT_EQ(normalize_time_in_force(tws), normalized) << tws;

  // Exactly "BUY" is a buy and everything else is a sell, which covers the short-sale word SSHORT
  // but also turns lower-case "buy" into SELL.
  const std::vector<std::pair<std::string, std::string>> sides = {
      {"BUY", "BUY"}, {"SELL", "SELL"}, {"SSHORT", "SELL"}, {"SLONG", "SELL"}, {"buy", "SELL"},
  };
  for (const auto& [tws, normalized] : sides) EXPECT_EQ(normalize_side(tws), normalized) << tws;
}

TEST(AccountFromIbkr, PaperExactlyForIdsBeginningWithDU) {
  struct Case {
    std::string id;
    bool paper;
  };
  // The rule is a case-sensitive prefix: "DU" alone is enough, while "XDU1" has the letters in the
  // wrong place.
  for (const auto& c : std::vector<Case>{{"DU1234567", true},
                                         {"DU", true},
                                         {"U7654321", false},
                                         {"du1234567", false},
                                         {"XDU1", false},
                                         {"", false}}) {
    const Account account = account_from_ibkr(c.id);
    EXPECT_EQ(account.id, c.id);
    EXPECT_EQ(account.account_code, c.id);
    EXPECT_EQ(account.currency, "USD");
    EXPECT_EQ(account.paper_money, c.paper) << c.id;
    // The id is all the function is given, so members that it cannot tell from the id stay absent
    // instead of getting a default.
    EXPECT_FALSE(account.cash_type.has_value());
    EXPECT_FALSE(account.trade_asset_types.has_value());
  }
}

// Builds an order with a fixed contract, account, client id 7 and quantity 50, so each test states
// just the members it is about. The permId is left unset; tests that depend on it set it
// afterwards.
tws::OpenOrder open_order(int32_t id, std::string action, std::string type, std::string tif, double limit,
                          std::string state_status) {
  tws::OpenOrder o;
  o.contract.symbol = "AAPL";
  o.contract.con_id = 265598;
  o.order.order_id = id;
  o.order.client_id = 7;
  o.order.account = "DU1234567";
  o.order.action = std::move(action);
  o.order.total_quantity = tws::Decimal("50");
  o.order.order_type = std::move(type);
  o.order.tif = std::move(tif);
  o.order.lmt_price = limit;
  o.order_state.status = std::move(state_status);
  return o;
}

// The quantities are passed as text because tws::Decimal is built from text. As in open_order(),
// the permId is left for the caller.
tws::OrderStatus order_status(int32_t id, std::string status, std::string filled, std::string remaining,
                              double average) {
  tws::OrderStatus s;
  s.order_id = id;
  s.status = std::move(status);
  s.filled = tws::Decimal(std::move(filled));
  s.remaining = tws::Decimal(std::move(remaining));
  s.avg_fill_price = average;
  return s;
}

TEST(OrderFromIbkr, WithoutStatusRecordTakesTheOrderStateAndLeavesFillsAbsent) {
  // The null pointer means that no ORDER_STATUS has come for this order, so the status has to be
  // taken from the order state: PreSubmitted becomes PENDING. SSHORT, LMT and OPG each go through
  // their table on the way, to SELL, LIMIT and DAY.
  const Order order = order_from_ibkr(open_order(12, "SSHORT", "LMT", "OPG", 450.0, "PreSubmitted"), nullptr);
  Order expected;
  expected.account = "DU1234567";
  expected.orderId = "12";
  expected.orderChainId = "12";
  expected.instrument = "AAPL";
  expected.type = "LIMIT";
  expected.side = "SELL";
  expected.tif = "DAY";
  expected.timeInForce = "DAY";
  expected.status = "PENDING";
  expected.quantity = 50.0;
  expected.limitPrice = 450.0;
  expected.clientId = 7;  // the API client that placed it
  // Comparing whole records also catches a member that is filled in without being expected, such
  // as a filled quantity of 0 where nothing is known yet.
  EXPECT_EQ(order, expected);
}

TEST(OrderFromIbkr, StatusRecordWinsOverTheOrderStateAndBringsFills) {
  // The two sources disagree on purpose: the order state would give PENDING, so WORKING can only
  // come from the status record.
  const auto status = order_status(11, "Submitted", "20", "30", 139.95);
  const Order order =
      order_from_ibkr(open_order(11, "BUY", "STP LMT", "GTC", 140.0, "PreSubmitted"), &status);
  EXPECT_EQ(order.status, "WORKING");
  EXPECT_EQ(order.side, "BUY");
  EXPECT_EQ(order.type, "STOP_LIMIT");
  EXPECT_EQ(order.tif, "GTC");
  EXPECT_EQ(order.timeInForce, "GTC");
  EXPECT_EQ(order.filledQuantity, 20.0);
  EXPECT_EQ(order.remainingQuantity, 30.0);
  EXPECT_EQ(order.averagePrice, 139.95);
  // Nothing the TWS records do not carry is made up.
  EXPECT_FALSE(order.version || order.legCount || order.orderCode || order.clientOrderId ||
               order.actionCode || order.finalStatus || order.legs || order.issueTime ||
               order.transactionTime || order.rejectReason || order.instruments || order.createdTime ||
               order.modifiedTime || order.lastFillTime);
}

TEST(OrderFromIbkr, AverageFillPriceOfZeroAndUnsetLimitPriceAreAbsent) {
  // An average price of 0 accompanies an order without fills and is not a real price, so it is
  // dropped. tws::UNSET_DOUBLE is the API's marker for a price that was not given, and must not
  // appear as a huge limit price.
  const auto status = order_status(5, "Inactive", "0", "50", 0.0);
  const Order order =
      order_from_ibkr(open_order(5, "SELL", "MKT", "DAY", tws::UNSET_DOUBLE, "Submitted"), &status);
  EXPECT_EQ(order.status, "REJECTED");
  EXPECT_EQ(order.type, "MARKET");
  EXPECT_FALSE(order.averagePrice.has_value());
  EXPECT_FALSE(order.limitPrice.has_value());
  // A status record is given: the quantities are present, zero included.
  EXPECT_EQ(order.filledQuantity, 0.0);
  EXPECT_EQ(order.remainingQuantity, 50.0);
}

// The auxiliary price is a stop price only for the two stop types.
TEST(OrderFromIbkr, StopPriceComesFromTheAuxiliaryPriceOfStopOrders) {
  struct Case {
    const char* type;
    double aux;
    std::optional<double> stop;
  };
  // Both conditions must hold: a stop type and a finite price that is set. The LMT row carries an
  // ordinary 0.0 and still gives no stop price, because its type already rules it out.
  const Case cases[] = {
      {"STP", 420.0, 420.0},
      {"STP LMT", 99.5, 99.5},
      {"STP", tws::UNSET_DOUBLE, std::nullopt},
      {"STP", std::numeric_limits<double>::infinity(), std::nullopt},
      {"TRAIL", 2.0, std::nullopt},  // a trailing amount
      {"REL", 0.05, std::nullopt},   // an offset
      {"LMT", 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    tws::OpenOrder o = open_order(7, "BUY", c.type, "DAY", 421.0, "Submitted");
    o.order.aux_price = c.aux;
    EXPECT_EQ(order_from_ibkr(o, nullptr).stopPrice, c.stop) << c.type << " " << c.aux;
  }
}

// An order counts as entered in TWS when its order id is 0 and it has a permId. Its label is then
// "TWS:" and the permId, since the id 0 would be the same for every such order; other orders are
// labelled with their order id.
TEST(OrderFromIbkr, PermIdIsKeptAndAnOrderWithIdZeroWasEnteredInTws) {
  tws::OpenOrder api = open_order(21, "BUY", "LMT", "DAY", 190.0, "Submitted");
  api.order.perm_id = 1000000021;
  tws::OpenOrder manual = open_order(0, "BUY", "LMT", "DAY", 190.0, "Submitted");
  manual.order.perm_id = 4000000013;  // needs 64 bits
  const Order from_api = order_from_ibkr(api, nullptr);
  const Order from_tws = order_from_ibkr(manual, nullptr);
  EXPECT_EQ(from_api.permId, "1000000021");
  EXPECT_FALSE(entered_in_tws(from_api));
  EXPECT_EQ(order_label(from_api), "21");
  EXPECT_EQ(from_tws.orderId, "0");
  EXPECT_EQ(from_tws.permId, "4000000013");
  EXPECT_TRUE(entered_in_tws(from_tws));
  EXPECT_EQ(order_label(from_tws), "TWS:4000000013");
  // Without a permId (none was sent) an order is not taken for one entered in TWS.
  EXPECT_FALSE(
      entered_in_tws(order_from_ibkr(open_order(0, "BUY", "LMT", "DAY", 1.0, "Submitted"), nullptr)));
}

// The gateway sends an order's ORDER_STATUS before or after its OPEN_ORDER; orders entered in
// TWS all come with order id 0 and are told apart by their permId, in both messages.
TEST(OrderBook, PutsEachStatusWithItsOrderWhateverTheirOrder) {
  tws::OpenOrder api = open_order(21, "BUY", "LMT", "DAY", 190.0, "PreSubmitted");
  api.order.perm_id = 1000000021;
  // Both manual orders have order id 0, so a book that used the order id alone as its key would
  // merge them. Different symbols, fills and statuses make any mix-up visible.
  tws::OpenOrder first_manual = open_order(0, "BUY", "LMT", "DAY", 118.0, "PreSubmitted");
  first_manual.order.perm_id = 1300000001;
  first_manual.contract.symbol = "NVDA";
  tws::OpenOrder second_manual = open_order(0, "SELL", "STP", "DAY", tws::UNSET_DOUBLE, "PreSubmitted");
  second_manual.order.perm_id = 1300000002;
  second_manual.contract.symbol = "MSFT";
  auto api_status = order_status(21, "Submitted", "20", "30", 189.95);
  api_status.perm_id = 1000000021;
  auto first_status = order_status(0, "Submitted", "15", "35", 117.9);
  first_status.perm_id = 1300000001;
  auto second_status = order_status(0, "PreSubmitted", "0", "50", 0.0);
  second_status.perm_id = 1300000002;

  // status_first: each ORDER_STATUS ahead of its OPEN_ORDER, else after it.
  for (const bool status_first : {false, true}) {
    // Each pass starts with an empty book, so nothing learned from the first sequence of messages
    // can help the second.
    OrderBook book;
    const std::pair<tws::OpenOrder, tws::OrderStatus> reports[] = {
        {api, api_status}, {first_manual, first_status}, {second_manual, second_status}};
    for (const auto& [open, status] : reports) {
      if (status_first) {
        // The result of add() tells whether the order of this status is already known. On false
        // the status is still kept, and is joined to the order when its OPEN_ORDER arrives, as the
        // checks below show.
        EXPECT_FALSE(book.add(status));
        book.add(open);
      } else {
        book.add(open);
        EXPECT_TRUE(book.add(status));
      }
    }
    const std::vector<Order> orders = book.orders();
    ASSERT_EQ(orders.size(), 3U);
    struct Expected {
      std::string label, symbol, status;
      double filled, remaining;
      std::optional<double> average;
    };
    // The expectations are the same for both sequences. The last row combines two conversions:
    // PreSubmitted becomes PENDING, and the average price of 0 becomes absent while the filled
    // quantity of 0 stays.
    const Expected expected[] = {{"21", "AAPL", "WORKING", 20, 30, 189.95},
                                 {"TWS:1300000001", "NVDA", "WORKING", 15, 35, 117.9},
                                 {"TWS:1300000002", "MSFT", "PENDING", 0, 50, std::nullopt}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(order_label(orders[i]), expected[i].label) << status_first;
      EXPECT_EQ(orders[i].instrument, expected[i].symbol) << status_first;
      EXPECT_EQ(orders[i].status, expected[i].status) << status_first << " " << expected[i].label;
      EXPECT_EQ(orders[i].filledQuantity, expected[i].filled) << status_first << " " << expected[i].label;
      EXPECT_EQ(orders[i].remainingQuantity, expected[i].remaining)
          << status_first << " " << expected[i].label;
      EXPECT_EQ(orders[i].averagePrice, expected[i].average) << status_first << " " << expected[i].label;
    }
    // api_orders() leaves out the two orders entered in TWS, so of the three only order 21
    // remains.
    EXPECT_EQ(book.api_orders().size(), 1U);
  }
}

TEST(PositionFromIbkr, BuildsEveryMemberFromTheRow) {
  tws::PositionData row;
  row.account = "DU1234567";
  row.contract.con_id = 272093;
  row.contract.symbol = "MSFT";
  // A short position shows how the sign is handled: the quantity stays at -20, while the cost uses
  // its absolute value, 20 x 310.5 = 6210.
  row.position = tws::Decimal("-20");
  row.avg_cost = 310.5;
  const Position position = position_from_ibkr(row);

  Position expected;
  expected.uid = "DU1234567-272093";
  expected.accountId = "DU1234567";
  expected.positionKey = PositionKey{"272093", "MSFT"};
  expected.quantity = -20.0;
  expected.cost = 6210.0;  // |quantity| x average cost
  expected.costBasis = 310.5;
  expected.symbol = "MSFT";
  EXPECT_EQ(position, expected);
}

TEST(ParseNumber, AcceptsDecimalNumbersAndTheWordsOnly) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // A sign, a missing digit group on one side of the point and an exponent are all accepted. A
  // number too large for a double becomes infinity and one too small becomes 0; neither is a
  // failure, so callers that need a usable figure go through parse_finite_number().
  const std::vector<Case> accepted = {
      {"1012345.67", 1012345.67},
      {"-250.00", -250.0},
      {"+5", 5.0},
      {"0.9656", 0.9656},
      {"-1", -1.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1.5E-2", 0.015},
      {"2e+2", 200.0},
      {"007", 7.0},
      {"1e999", std::numeric_limits<double>::infinity()},
      {"-1e999", -std::numeric_limits<double>::infinity()},
      {"1e-999", 0.0},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"INF", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : accepted) EXPECT_EQ(parse_number(c.text), c.value) << c.text;

  // NaN is unequal to everything, itself included, so these texts cannot go in the table above and
  // are checked with isnan().
  for (const std::string text : {"NaN", "nan", "-nan", "+NAN"}) {
    auto value = parse_number(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_TRUE(std::isnan(*value)) << text;
  }

  // The whole text must be a number, with nothing before or after it. Several of these, such as "
  // 1", "0x10" and "nan(1)", would be accepted by strtod(), so replacing the parser with it would
  // break this rule.
  for (const std::string text : {"", "INDIVIDUAL", " 1", "1 ", "1,000", "0x10", "1e", "e5", ".", "+", "-",
                                 "--1", "+-1", "1.2.3", "nan(1)", "infinit", "1e5.0", "USD", "1_000"}) {
    EXPECT_FALSE(parse_number(text).has_value()) << '"' << text << '"';
  }
}

// A peer's "1e400" or "inf" must never become a figure such as an infinite buying power.
TEST(ParseFiniteNumber, OnlyFiniteValuesAreNumbers) {
  EXPECT_EQ(parse_finite_number("1012345.67"), 1012345.67);
  EXPECT_EQ(parse_finite_number("-2e3"), -2000.0);
  // Underflow gives 0, which is finite and therefore kept; only overflow, the words for infinity
  // and NaN, and texts that are not numbers give no value.
  EXPECT_EQ(parse_finite_number("1e-999"), 0.0);
  for (const std::string text : {"1e400", "-1e999", "inf", "-Infinity", "NaN", "nan", "", "USD"}) {
    EXPECT_FALSE(parse_finite_number(text).has_value()) << '"' << text << '"';
  }
}

TEST(PositionFromIbkr, AnInfiniteAverageCostGivesNoCost) {
  tws::PositionData row;
  row.account = "DU1234567";
  row.contract.con_id = 272093;
  row.contract.symbol = "MSFT";
  row.position = tws::Decimal("5");
  row.avg_cost = std::numeric_limits<double>::infinity();  // the gateway's "Infinity"
  // The quantity does not depend on the average cost and is kept. The total cost would be 5 times
  // infinity, so it is left absent together with the cost basis.
  const Position position = position_from_ibkr(row);
  EXPECT_EQ(position.quantity, 5.0);
  EXPECT_FALSE(position.cost.has_value());
  EXPECT_FALSE(position.costBasis.has_value());
}

TEST(MetricsFromSummary, PicksTheMappedTagsAndNothingElse) {
  // Each tag has a different number, so a value put into the wrong member cannot go unnoticed. The
  // last three tags have no member of their own: 10, 11 and 12 must not turn up anywhere.
  const std::map<std::string, double> values = {
      {"AvailableFunds", 1}, {"UnrealizedPnL", 2},  {"EquityWithLoanValue", 3},
      {"InitMarginReq", 4},  {"MaintMarginReq", 5}, {"NetLiquidation", 6},
      {"TotalCashValue", 7}, {"BuyingPower", 8},    {"RealizedPnL", 9},
      {"SettledCash", 10},   {"Cushion", 11},       {"ExcessLiquidity", 12},
  };
  const AccountMetrics metrics = metrics_from_summary(values);
  AccountMetrics expected;
  expected.availableFunds = 1;
  expected.openPl = 2;
  expected.equity = 3;
  expected.initialMargin = 4;
  expected.maintenanceMargin = 5;
  expected.netLiquidation = 6;
  expected.cashWithoutLoan = 7;
  expected.stockBuyingPower = 8;
  expected.dayClosedPl = 9;
  EXPECT_EQ(metrics, expected);  // settledFunds, dayNetPl and dayOpenPl stay absent

  // A summary with no mapped tag gives an empty record, with its members absent and not zero.
  EXPECT_EQ(metrics_from_summary({{"Cushion", 0.5}}), AccountMetrics{});
}

}  // namespace
}  // namespace tollvane::ibkr
