#include "reports.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/order_building.hpp"
#include "tollvane/peer_field.hpp"

namespace tollvane::cli {
namespace {

// Column widths count characters (code points), not bytes, so a symbol with accented
// letters lines up like any other; a value wider than its column is never cut.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t count = character_count(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::size_t count = character_count(text);
  std::string out = count < width ? std::string(width - count, ' ') : std::string();
  return out.append(text);
}

// A number with a fixed count of decimals; NaN is spelled "NaN" and infinities "inf".
std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.{}f}", value, decimals);
}

// The broker's texts reach the terminal escaped: a control sequence or a line break in a
// symbol or a status is shown as "\xNN", never acted on.
std::string shown(std::string_view text) {
  return text::escape_line(text);
}

std::string text_or_unknown(const std::optional<std::string>& value) {
  return value ? shown(*value) : "?";
}

const char* account_type(const Account& account) {
  return account.is_paper() ? "Paper" : "Live";
}

void print_metric(std::ostream& out, std::string_view label, const std::optional<double>& value) {
  if (value) out << label << pad_left(fixed(*value, 2), 12) << '\n';
}

}  // namespace

void print_status(const AppState& state, std::ostream& out) {
  out << "=== Account Status ===\n";
  if (const auto& account = state.current_account) {
    out << "Account:  " << shown(account->id) << " (" << text_or_unknown(account->account_code) << ")\n";
    out << "Type:     " << account_type(*account) << '\n';
    if (account->currency) out << "Currency: " << shown(*account->currency) << '\n';
  }
  if (const auto& metrics = state.metrics) {
    out << "\n--- Metrics ---\n";
    print_metric(out, "Equity:          ", metrics->equity);
    print_metric(out, "Cash Balance:    ", metrics->cashWithoutLoan);
    print_metric(out, "Available Funds: ", metrics->availableFunds);
    print_metric(out, "Open P&L:        ", metrics->openPl);
    print_metric(out, "Initial Margin:  ", metrics->initialMargin);
  }
  out << '\n';
  out << "Positions: " << state.positions.size() << '\n';
  out << "Orders:    " << state.orders.size() << '\n';
}

void print_positions(const AppState& state, std::ostream& out) {
  if (state.positions.empty()) {
    out << "No open positions.\n";
    return;
  }
  out << pad_right("Symbol", 10) << ' ' << pad_left("Qty", 8) << ' ' << pad_left("Cost", 12) << ' '
      << pad_left("Cost Basis", 12) << '\n';
  out << std::string(46, '-') << '\n';
  for (const Position& position : state.positions) {
    std::string symbol = "?";
    if (position.symbol) {
      symbol = shown(*position.symbol);
    } else if (position.positionKey && position.positionKey->positionCode) {
      symbol = shown(*position.positionKey->positionCode);
    }
    out << pad_right(symbol, 10) << ' ' << pad_left(fixed(position.quantity.value_or(0.0), 1), 8) << ' '
        << pad_left(fixed(position.cost.value_or(0.0), 2), 12) << ' '
        << pad_left(fixed(position.costBasis.value_or(0.0), 2), 12) << '\n';
  }
}

namespace {

// The price an order row shows: its limit, or, for an order without one (market and stop
// orders; IB gives them a limit of 0), the average price of what was filled; 0 when neither.
double shown_price(const Order& order, const OrderLeg* leg) {
  std::optional<double> limit = leg ? leg->price : order.limitPrice;
  if (limit && *limit != 0.0) return *limit;
  std::optional<double> average = order.averagePrice;
  if (!average && leg) average = leg->averagePrice;
  return average.value_or(limit.value_or(0.0));
}

std::string account_text(const Order& order) {
  return order.account ? shown(*order.account) : "-";
}

void print_orders_table(const AppState& state, std::ostream& out, bool with_ids,
                        const OrderIdsView& view = {}) {
  std::vector<const Order*> rows;
  for (const Order& order : state.orders) {
    if (!with_ids || view.all_states || is_working_order(order)) rows.push_back(&order);
  }
  if (rows.empty()) {
    out << (with_ids && !view.all_states ? "No working orders.\n" : "No pending orders.\n");
    return;
  }
  const bool with_account = with_ids && view.account_column;
  std::size_t account_width = character_count("Account");
  if (with_account) {
    for (const Order* order : rows)
      account_width = std::max(account_width, character_count(account_text(*order)));
  }
  // With ids the table also shows each order's stop price, which only the ids table has room for.
  constexpr std::size_t kIdWidth = 14;  // "TWS:" and a ten-digit permId
  constexpr std::size_t kStopWidth = 10;
  if (with_ids) out << pad_right("Id", kIdWidth) << ' ';
  if (with_account) out << pad_right("Account", account_width) << ' ';
  out << pad_right("Symbol", 10) << ' ' << pad_left("Side", 6) << ' ' << pad_left("Type", 8) << ' '
      << pad_left("Qty", 8) << ' ' << pad_left("Price", 10) << ' ';
  if (with_ids) out << pad_left("Stop", kStopWidth) << ' ';
  out << pad_left("Status", 10) << '\n';
  out << std::string(
             (with_ids ? 58 + kIdWidth + 1 + kStopWidth + 1 : 58) + (with_account ? account_width + 1 : 0),
             '-')
      << '\n';
  for (const Order* row : rows) {
    const Order& order = *row;
    // The table shows the first leg's figures; the order-level quantity and limit price
    // are not what the platform fills against for multi-leg orders. Orders without legs
    // (every IB order) carry their figures on the order itself, the quantity signed on
    // DXtrade: the size shows unsigned, the Side column says the direction.
    const OrderLeg* leg = first_leg(order);
    double quantity = leg ? leg->quantity.value_or(0.0) : order_size(order).value_or(0.0);
    double price = shown_price(order, leg);
    if (with_ids) out << pad_right(order_label(order), kIdWidth) << ' ';
    if (with_account) out << pad_right(account_text(order), account_width) << ' ';
    out << pad_right(text_or_unknown(order.instrument), 10) << ' ' << pad_left(text_or_unknown(order.side), 6)
        << ' ' << pad_left(text_or_unknown(order.type), 8) << ' ' << pad_left(fixed(quantity, 1), 8) << ' '
        << pad_left(fixed(price, 2), 10) << ' ';
    if (with_ids) out << pad_left(order.stopPrice ? fixed(*order.stopPrice, 2) : "-", kStopWidth) << ' ';
    out << pad_left(text_or_unknown(order.status), 10) << '\n';
  }
}

}  // namespace

void print_orders(const AppState& state, std::ostream& out) {
  print_orders_table(state, out, false);
}
void print_orders_with_ids(const AppState& state, std::ostream& out) {
  print_orders_table(state, out, true);
}
void print_order_ids(const AppState& state, std::ostream& out, const OrderIdsView& view) {
  print_orders_table(state, out, true, view);
}

void print_accounts(const AppState& state, std::ostream& out) {
  out << "=== Accounts ===\n";
  std::optional<std::string> current_id;
  if (state.current_account) current_id = state.current_account->id;
  for (const Account& account : state.accounts) {
    std::string asset_types;
    if (account.trade_asset_types)
      asset_types = shown(fmt::format("{}", fmt::join(*account.trade_asset_types, ", ")));
    out << "  " << shown(account.id) << " (" << text_or_unknown(account.account_code) << ") - "
        << account_type(account) << ' ' << asset_types << (current_id == account.id ? " *" : "") << '\n';
  }
}

}  // namespace tollvane::cli
