// The JSON forms of the four reports (status, positions, orders, accounts), for --json. They
// carry the same values as the text reports, with absent values as null.

#include "commands/report_json.hpp"

#include "commands/common.hpp"

namespace tollvane::cli {
namespace {

// The `current` flag is false, not null, when no account is chosen: the missing id ends the test
// before it is read.
nlohmann::json account_json(const Account& account, const std::optional<std::string>& current) {
  return {{"id", account.id},
          {"code", json_or_null(account.account_code)},
          {"paper", account.is_paper()},
          {"currency", json_or_null(account.currency)},
          {"trade_asset_types", json_or_null(account.trade_asset_types)},
          {"current", current && *current == account.id}};
}

nlohmann::json metrics_json(const AccountMetrics& m) {
  return {{"equity", json_or_null(m.equity)},
          {"cash_balance", json_or_null(m.cashWithoutLoan)},
          {"available_funds", json_or_null(m.availableFunds)},
          {"open_pl", json_or_null(m.openPl)},
          {"initial_margin", json_or_null(m.initialMargin)}};
}

nlohmann::json position_json(const Position& p) {
  std::optional<std::string> symbol = p.symbol;
  // A position without its own symbol is shown under the code in its key; with neither, the symbol
  // is null.
  if (!symbol && p.positionKey) symbol = p.positionKey->positionCode;
  return {{"symbol", json_or_null(symbol)},
          {"quantity", json_or_null(p.quantity)},
          {"cost", json_or_null(p.cost)},
          {"cost_basis", json_or_null(p.costBasis)}};
}

nlohmann::json order_json(const Order& o) {
  // Quantity and price come from the first leg, so an order with further legs shows nothing of
  // them here. With legs absent or empty the pointer is null and both values are written as null.
  const OrderLeg* leg = o.legs && !o.legs->empty() ? &o.legs->front() : nullptr;
  return {{"order_id", json_or_null(o.orderId)},
          {"symbol", json_or_null(o.instrument)},
          {"side", json_or_null(o.side)},
          {"type", json_or_null(o.type)},
          {"quantity", leg ? json_or_null(leg->quantity) : nlohmann::json(nullptr)},
          {"price", leg ? json_or_null(leg->price) : nlohmann::json(nullptr)},
          {"status", json_or_null(o.status)}};
}

}  // namespace

// Status prints one object and returns at once; the other three reports fill the shared array and
// reach the one print at the end, so an account without orders gives an empty array, not null.
void print_report_json(Command command, const AppState& state, std::ostream& out) {
  const std::optional<std::string> current = state.current_account_id();
  nlohmann::json list = nlohmann::json::array();
  switch (command) {
    case Command::Status:
      // Account and metrics can be missing independently, each giving its own null; positions and
      // orders are counts, so three open positions print as 3.
      print_json({{"account", state.current_account ? account_json(*state.current_account, current)
                                                    : nlohmann::json(nullptr)},
                  {"metrics", state.metrics ? metrics_json(*state.metrics) : nlohmann::json(nullptr)},
                  {"positions", state.positions.size()},
                  {"orders", state.orders.size()}},
                 out);
      return;
    case Command::Positions:
      for (const Position& p : state.positions) list.push_back(position_json(p));
      break;
    case Command::Orders:
      for (const Order& o : state.orders) list.push_back(order_json(o));
      break;
    case Command::Accounts:
      for (const Account& a : state.accounts) list.push_back(account_json(a, current));
      break;
    default:
      // A command without a report here prints nothing, not even the empty array.
      return;
  }
  print_json(list, out);
}

}  // namespace tollvane::cli
