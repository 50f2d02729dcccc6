// The four plain-text reports, character for character.
#include "reports.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tollvane::cli {
namespace {

// Runs a report into a string. It accepts anything callable with a state and an output stream, so
// the same helper serves every report that needs no further options.
template <typename Printer>
std::string render(Printer printer, const AppState& state) {
  std::ostringstream out;
  printer(state, out);
  return out.str();
}

// Passing nullopt for the code or the paper flag leaves the field absent, which the reports show
// as "?" and "Live".
Account account(std::string id, std::optional<std::string> code, std::optional<bool> paper) {
  Account result;
  result.id = std::move(id);
  result.account_code = std::move(code);
  result.paper_money = paper;
  return result;
}

// --- status ---

TEST(StatusReport, CurrentAccountMetricsAndCounts) {
  AppState state;
  state.current_account = account("ACC-1", "D123", true);
  state.current_account->currency = "USD";
  AccountMetrics metrics;
  metrics.equity = 1234.5;
  metrics.cashWithoutLoan = 1000000.0;
  metrics.availableFunds = -5.0;
  // 0.125 is exact in binary and so a true tie at two decimals. It rounds to the even digit and
  // prints as 0.12.
  metrics.openPl = 0.125;
  metrics.initialMargin = 12.0;
  metrics.maintenanceMargin = 99.0;  // not part of the report
  state.metrics = metrics;
  // Only the sizes matter here, because the status report prints how many positions and orders
  // there are and nothing from inside them.
  state.positions.resize(2);
  state.orders.resize(11);

  EXPECT_EQ(render(print_status, state),
            "=== Account Status ===\n"
            "Account:  ACC-1 (D123)\n"
            "Type:     Paper\n"
            "Currency: USD\n"
            "\n"
            "--- Metrics ---\n"
            "Equity:               1234.50\n"
            "Cash Balance:      1000000.00\n"
            "Available Funds:        -5.00\n"
            "Open P&L:                0.12\n"
            "Initial Margin:         12.00\n"
            "\n"
            "Positions: 2\n"
            "Orders:    11\n");
}

// The label is padded to 17 columns and the value right-aligned in 12, which gives the 29
// characters checked below.
TEST(StatusReport, MetricLineIsLabelPlusTwelveColumns) {
  AppState state;
  state.metrics = AccountMetrics{};
  state.metrics->equity = 1234.5;
  const std::string report = render(print_status, state);
  const std::string line = "Equity:          " + std::string("     1234.50");
  EXPECT_EQ(line.size(), 29u);
  // The newlines on both sides make this match a whole line, so extra characters before or after
  // it would fail the test.
  EXPECT_NE(report.find("\n" + line + "\n"), std::string::npos) << report;
}

// Without an account and metrics both blocks disappear, including the metrics heading, and the
// counts follow after one blank line.
TEST(StatusReport, NoCurrentAccountAndNoMetrics) {
  AppState state;
  EXPECT_EQ(render(print_status, state), "=== Account Status ===\n\nPositions: 0\nOrders:    0\n");
}

// A metrics object that is present but empty still brings its heading, while each absent value
// drops its own line instead of printing as zero.
TEST(StatusReport, MetricsWithEveryValueAbsentShowOnlyTheHeading) {
  AppState state;
  state.metrics = AccountMetrics{};
  EXPECT_EQ(render(print_status, state),
            "=== Account Status ===\n\n--- Metrics ---\n\nPositions: 0\nOrders:    0\n");
}

// An absent paper flag counts as Live, not as unknown, and an absent currency removes its line.
TEST(StatusReport, UnknownCodeAbsentPaperFlagAndNoCurrency) {
  AppState state;
  state.current_account = account("ACC-2", std::nullopt, std::nullopt);
  EXPECT_EQ(render(print_status, state),
            "=== Account Status ===\n"
            "Account:  ACC-2 (?)\n"
            "Type:     Live\n"
            "\n"
            "Positions: 0\n"
            "Orders:    0\n");
}

TEST(StatusReport, OddNumbersKeepTheirSpelling) {
  AppState state;
  state.metrics = AccountMetrics{};
  state.metrics->equity = std::numeric_limits<double>::quiet_NaN();
  state.metrics->openPl = -std::numeric_limits<double>::infinity();
  // The printed number has 17 characters in a column of 12, so the line grows to the right and no
  // digit is lost.
  state.metrics->initialMargin = 12345678901234.567;  // wider than the column: pushes, never cut
  EXPECT_EQ(render(print_status, state),
            "=== Account Status ===\n\n--- Metrics ---\n"
            "Equity:                   NaN\n"
            "Open P&L:                -inf\n"
            "Initial Margin:  12345678901234.57\n"
            "\nPositions: 0\nOrders:    0\n");
}

// --- positions ---

TEST(PositionsReport, EmptyList) {
  EXPECT_EQ(render(print_positions, AppState{}), "No open positions.\n");
}

// The name comes from the symbol, else from the second part of the position key, else it is "?".
// Absent numbers print as zero, so a position with no data still gets a full row.
TEST(PositionsReport, TableWithSymbolFallbacksAndAbsentNumbers) {
  AppState state;
  Position with_symbol;
  with_symbol.symbol = "AAPL";
  with_symbol.quantity = 100.0;
  with_symbol.cost = 17525.5;
  with_symbol.costBasis = 175.255;  // stored just below the tie, so it rounds down
  Position by_code;
  // The two position keys differ in which part is set. "POS-9" in the second part is shown, while
  // "inst-1" in the first part is not used as a name.
  by_code.positionKey = PositionKey{std::nullopt, "POS-9"};
  by_code.quantity = -2.25;  // an exact tie rounds to even
  Position unnamed;
  unnamed.positionKey = PositionKey{"inst-1", std::nullopt};
  // At 14 characters this is 4 wider than the symbol column, so the rest of its row moves 4 places
  // to the right.
  Position long_symbol;
  long_symbol.symbol = "VERYLONGSYMBOL";
  long_symbol.quantity = 1.0;
  long_symbol.cost = 2.0;
  long_symbol.costBasis = 3.0;
  state.positions = {with_symbol, by_code, unnamed, long_symbol, Position{}};

  EXPECT_EQ(render(print_positions, state),
            "Symbol          Qty         Cost   Cost Basis\n"
            "----------------------------------------------\n"
            "AAPL          100.0     17525.50       175.25\n"
            "POS-9          -2.2         0.00         0.00\n"
            "?               0.0         0.00         0.00\n"
            "VERYLONGSYMBOL      1.0         2.00         3.00\n"
            "?               0.0         0.00         0.00\n");
}

// The three letters take six bytes in UTF-8. Padding by bytes would add three spaces too few and
// pull the numbers out of line.
TEST(PositionsReport, WidthsCountCharactersNotBytes) {
  AppState state;
  Position position;
  position.symbol = "ÄÖÜ";
  position.quantity = 1.0;
  state.positions = {position};
  const std::string report = render(print_positions, state);
  EXPECT_NE(report.find("\nÄÖÜ             1.0         0.00         0.00\n"), std::string::npos) << report;
}

// --- orders ---

TEST(OrdersReport, EmptyList) {
  EXPECT_EQ(render(print_orders, AppState{}), "No pending orders.\n");
}

// The first order has figures on both levels and shows 10.0 and 412.35 from its first leg,
// ignoring the second leg and the 999 values. An order without legs, or with an empty list, falls
// back to its own figures, and to zero where those are absent.
TEST(OrdersReport, FirstLegFiguresAndFallbacks) {
  AppState state;
  Order limit;
  limit.instrument = "MSFT";
  limit.side = "BUY";
  limit.type = "LIMIT";
  limit.status = "WORKING";
  limit.quantity = 999.0;  // order-level values are not shown
  limit.limitPrice = 999.0;
  OrderLeg first;
  first.quantity = 10.0;
  first.price = 412.345;
  OrderLeg second;
  second.quantity = 5.0;
  second.price = 1.0;
  limit.legs = std::vector<OrderLeg>{first, second};

  Order no_legs;
  no_legs.instrument = "EURUSD";
  no_legs.side = "SELL";
  no_legs.type = "MARKET";
  no_legs.status = "PLACED";
  no_legs.quantity = 3.0;

  Order empty_legs;
  empty_legs.legs = std::vector<OrderLeg>{};

  Order leg_without_values;
  // The name is 13 characters in a column of 10, so this row is shifted by 3.
  leg_without_values.instrument = "AVERYLONGNAME";
  leg_without_values.legs = std::vector<OrderLeg>{OrderLeg{}};

  state.orders = {limit, no_legs, empty_legs, leg_without_values};
  EXPECT_EQ(render(print_orders, state),
            "Symbol       Side     Type      Qty      Price     Status\n"
            "----------------------------------------------------------\n"
            "MSFT          BUY    LIMIT     10.0     412.35    WORKING\n"
            "EURUSD       SELL   MARKET      3.0       0.00     PLACED\n"
            "?               ?        ?      0.0       0.00          ?\n"
            "AVERYLONGNAME      ?        ?      0.0       0.00          ?\n");
}

// Orders without legs (every IB order) show their own quantity and limit price; a first leg,
// even one without values, still wins over the order-level figures.
TEST(OrdersReport, OrderLevelFiguresWhenThereAreNoLegs) {
  // Each row sets only the legs and the order-level figures. The other fields are the same in
  // every case, so the expected rows differ only in quantity and price.
  struct Case {
    const char* name;
    std::optional<std::vector<OrderLeg>> legs;
    std::optional<double> quantity;
    std::optional<double> limit_price;
    const char* row;
  };
  // The leg's 2.0 and 7.5 differ from the order's 100.0 and 150.0, so the printed row shows which
  // level was used.
  OrderLeg leg;
  leg.quantity = 2.0;
  leg.price = 7.5;
  const Case cases[] = {
      {"limit order, legs absent", std::nullopt, 100.0, 150.25,
       "AAPL          BUY      LMT    100.0     150.25  Submitted\n"},
      {"limit order, legs empty", std::vector<OrderLeg>{}, 2.5, 0.1,
       "AAPL          BUY      LMT      2.5       0.10  Submitted\n"},
      {"quantity only, as for a market order", std::nullopt, 20.0, std::nullopt,
       "AAPL          BUY      LMT     20.0       0.00  Submitted\n"},
      {"neither figure", std::nullopt, std::nullopt, std::nullopt,
       "AAPL          BUY      LMT      0.0       0.00  Submitted\n"},
      {"legs present", std::vector<OrderLeg>{leg}, 100.0, 150.0,
       "AAPL          BUY      LMT      2.0       7.50  Submitted\n"},
      {"leg without values", std::vector<OrderLeg>{OrderLeg{}}, 100.0, 150.0,
       "AAPL          BUY      LMT      0.0       0.00  Submitted\n"},
      // DXtrade signs the quantity of a sale; the size shows without it.
      {"signed quantity, legs absent", std::nullopt, -3.0, 180.0,
       "AAPL          BUY      LMT      3.0     180.00  Submitted\n"},
  };
  for (const Case& c : cases) {
    Order order;
    order.instrument = "AAPL";
    order.side = "BUY";
    order.type = "LMT";
    order.status = "Submitted";
    order.legs = c.legs;
    order.quantity = c.quantity;
    order.limitPrice = c.limit_price;
    AppState state;
    state.orders = {order};
    const std::string table = render(print_orders, state);
    // The inner find locates the end of the heading and the outer one the end of the rule below
    // it, so only the order's row is compared.
    EXPECT_EQ(table.substr(table.find('\n', table.find('\n') + 1) + 1), c.row) << c.name;
  }
}

// With ids: the id column (an order entered in TWS is named by its permId) and the stop price;
// the table without ids keeps its six columns.
TEST(OrdersReport, WithIdsShowsTheIdAndTheStopPrice) {
  Order stop_limit;
  stop_limit.orderId = "21";
  // Both ids are set here and the table shows "21", so the permId is used only when the order id
  // is no use, as with the "0" of the next order.
  stop_limit.permId = "1000000021";
  stop_limit.instrument = "MSFT";
  stop_limit.side = "BUY";
  stop_limit.type = "STOP_LIMIT";
  stop_limit.status = "PENDING";
  stop_limit.quantity = 10.0;
  stop_limit.limitPrice = 421.0;
  stop_limit.stopPrice = 420.0;
  // The id becomes "TWS:1300000002", whose 14 characters just fill the Id column. The missing
  // limit prints as 0.00, while a missing stop price, as in the plain order, prints as a dash.
  Order entered_in_tws;
  entered_in_tws.orderId = "0";
  entered_in_tws.permId = "1300000002";
  entered_in_tws.instrument = "NVDA";
  entered_in_tws.side = "SELL";
  entered_in_tws.type = "STOP";
  entered_in_tws.status = "WORKING";
  // The sign is dropped for display, so this shows as 40.0 in both tables.
  entered_in_tws.quantity = -40.0;
  entered_in_tws.stopPrice = 118.0;
  Order plain;  // no id, no stop price
  plain.instrument = "AAPL";
  AppState state;
  state.orders = {stop_limit, entered_in_tws, plain};
  EXPECT_EQ(render(print_orders_with_ids, state),
            "Id             Symbol       Side     Type      Qty      Price       Stop     Status\n"
            "------------------------------------------------------------------------------------\n"
            "21             MSFT          BUY STOP_LIMIT     10.0     421.00     420.00    PENDING\n"
            "TWS:1300000002 NVDA         SELL     STOP     40.0       0.00     118.00    WORKING\n"
            "?              AAPL            ?        ?      0.0       0.00          -          ?\n");
  // The same state through the plain report, to show that neither the ids nor the stop price reach
  // it.
  EXPECT_EQ(render(print_orders, state),
            "Symbol       Side     Type      Qty      Price     Status\n"
            "----------------------------------------------------------\n"
            "MSFT          BUY STOP_LIMIT     10.0     421.00    PENDING\n"
            "NVDA         SELL     STOP     40.0       0.00    WORKING\n"
            "AAPL            ?        ?      0.0       0.00          ?\n");
}

// An order without a limit shows the average price of what was filled: DXtrade's market order
// (its leg has no price), IB's (a limit of 0, no legs); a limit order keeps its limit, an
// unfilled market or stop order shows 0.00.
TEST(OrdersReport, AnOrderWithoutALimitShowsItsAverageFillPrice) {
  struct Case {
    const char* name;
    std::optional<double> leg_price;  // no value: the order has no legs
    // This flag alone decides whether the order gets a leg. The first two rows have a leg whose
    // price is absent.
    bool has_leg;
    // Used only when has_leg is true, since the value is stored on the leg.
    std::optional<double> leg_average;
    std::optional<double> limit_price;
    std::optional<double> average_price;
    const char* price;
  };
  // The second row has its average only on the leg, so that must be looked at too. In the IB row a
  // limit of 0 counts as no limit and gives way to 201.94, while the real limit of 190.0 stays
  // although the fill was at 189.5.
  const Case cases[] = {
      {"DXtrade market order, filled", std::nullopt, true, 189.54, std::nullopt, 189.54, "189.54"},
      {"DXtrade market order, average on the leg only", std::nullopt, true, 410.9, std::nullopt, std::nullopt,
       "410.90"},
      {"IB market order, filled (limit 0)", std::nullopt, false, std::nullopt, 0.0, 201.94, "201.94"},
      {"limit order, filled below its limit", 190.0, true, 189.5, 190.0, 189.5, "190.00"},
      {"stop order, not filled", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, "0.00"},
  };
  for (const Case& c : cases) {
    Order order;
    order.instrument = "AAPL";
    order.side = "BUY";
    order.type = "MARKET";
    order.status = "COMPLETED";
    order.quantity = 1.0;
    order.limitPrice = c.limit_price;
    order.averagePrice = c.average_price;
    if (c.has_leg) {
      OrderLeg leg;
      leg.quantity = 1.0;
      leg.price = c.leg_price;
      leg.averagePrice = c.leg_average;
      order.legs = std::vector<OrderLeg>{leg};
    }
    AppState state;
    state.orders = {order};
    const std::string table = render(print_orders, state);
    const std::string row = table.substr(table.find('\n', table.find('\n') + 1) + 1);
    // The expected price is right-aligned to ten characters here, so the cases can state the bare
    // number.
    EXPECT_EQ(row, fmt::format("AAPL          BUY   MARKET      1.0 {:>10}  COMPLETED\n", c.price)) << c.name;
  }
}

// orders --ids lists the orders cancel can take (the working ones) unless --all asks for
// every state; on IB an Account column follows the Id.
TEST(OrdersReport, TheIdsTableListsWorkingOrdersUnlessAllAreAsked) {
  // Takes the final flag as an optional, because an order may come without it and the report must
  // then judge by the status text.
  auto order = [](const char* id, const char* account, const char* status, std::optional<bool> final_status) {
    Order o;
    o.orderId = id;
    o.account = account;
    o.instrument = "AAPL";
    o.side = "BUY";
    o.type = "LIMIT";
    o.status = status;
    o.finalStatus = final_status;
    o.quantity = 1.0;
    o.limitPrice = 10.0;
    return o;
  };
  AppState state;
  // Order 1 is kept by its flag and order 4 by its PENDING status. Order 2 is dropped by its flag,
  // and orders 3 and 5, which have none, by CANCELLED and REJECTED.
  state.orders = {order("1", "DU1234567", "WORKING", false), order("2", "DU1234567", "COMPLETED", true),
                  order("3", "U7654321", "CANCELLED", std::nullopt),
                  order("4", "U7654321", "PENDING", std::nullopt),
                  order("5", "DU1234567", "REJECTED", std::nullopt)};
  // Reduces the printed table to the first cell of each line. The rule contains no space, so it
  // comes back whole and its length is checked as well.
  auto ids = [&](const OrderIdsView& view) {
    std::ostringstream out;
    print_order_ids(state, out, view);
    std::vector<std::string> first_cells;
    std::istringstream lines(out.str());
    std::string line;
    while (std::getline(lines, line)) first_cells.push_back(line.substr(0, line.find(' ')));
    return first_cells;
  };
  using Cells = std::vector<std::string>;
  EXPECT_EQ(ids({}), (Cells{"Id", std::string(84, '-'), "1", "4"}));
  EXPECT_EQ(ids({.all_states = true}), (Cells{"Id", std::string(84, '-'), "1", "2", "3", "4", "5"}));
  // The version without options must print exactly what the default view prints, so working orders
  // only.
  EXPECT_EQ(render(print_orders_with_ids, state), [&] {
    std::ostringstream out;
    print_order_ids(state, out, {});
    return out.str();
  }());

  std::ostringstream with_account;
  // The account column adds ten characters, nine for the longest id here and one space, which
  // takes the rule from 84 to 94.
  print_order_ids(state, with_account, {.account_column = true});
  EXPECT_EQ(
      with_account.str(),
      "Id             Account   Symbol       Side     Type      Qty      Price       Stop     Status\n" +
          std::string(94, '-') +
          "\n"
          "1              DU1234567 AAPL          BUY    LIMIT      1.0      10.00          -    WORKING\n"
          "4              U7654321  AAPL          BUY    LIMIT      1.0      10.00          -    PENDING\n");

  // The list is not empty, but nothing in it is working, so a message replaces the table and its
  // heading.
  AppState all_final;
  all_final.orders = {order("2", "DU1234567", "COMPLETED", true)};
  std::ostringstream none;
  print_order_ids(all_final, none, {});
  EXPECT_EQ(none.str(), "No working orders.\n");
}

// --- accounts ---

TEST(AccountsReport, EmptyListPrintsTheHeadingAlone) {
  EXPECT_EQ(render(print_accounts, AppState{}), "=== Accounts ===\n");
}

// The asset types are joined with commas after the account type. The space before them is printed
// even when the list is absent or empty, which explains the trailing blank after "Live" and the
// two spaces before the star.
TEST(AccountsReport, ListMarksTheCurrentAccount) {
  AppState state;
  Account paper = account("ACC-1", "D1", true);
  paper.trade_asset_types = std::vector<std::string>{"STOCK", "OPTION"};
  Account live = account("ACC-2", std::nullopt, std::nullopt);
  Account explicit_live = account("ACC-3", "D3", false);
  explicit_live.trade_asset_types = std::vector<std::string>{};
  state.accounts = {paper, live, explicit_live};
  // A copy of the second account, so the mark has to come from comparing contents, not from being
  // the same object.
  state.current_account = live;

  EXPECT_EQ(render(print_accounts, state),
            "=== Accounts ===\n"
            "  ACC-1 (D1) - Paper STOCK, OPTION\n"
            "  ACC-2 (?) - Live  *\n"
            "  ACC-3 (D3) - Live \n");
}

TEST(AccountsReport, NoMarkWithoutCurrentAccount) {
  AppState state;
  // With an empty id the line keeps its indent and the space before the code. It must also stay
  // unmarked, so an empty id is not taken for a match when there is no current account.
  state.accounts = {account("", std::nullopt, true)};
  EXPECT_EQ(render(print_accounts, state), "=== Accounts ===\n   (?) - Paper \n");
}

}  // namespace
}  // namespace tollvane::cli
