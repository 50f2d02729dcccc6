#include "ibkr/fetch.hpp"

#include <map>
#include <variant>

#include "ibkr/convert.hpp"
#include "tollvane/log.hpp"

namespace tollvane::ibkr {

const std::string_view ACCOUNT_SUMMARY_TAGS =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:"
    "ALL";

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account_id) {
  std::map<std::string, double> values;
  {
    auto summary = client.account_summary("All", ACCOUNT_SUMMARY_TAGS);
    if (!summary) return std::nullopt;
    while (true) {
      auto item = summary->next();
      if (!item || std::holds_alternative<tws::AccountSummaryEnd>(*item)) break;
      const auto* row = std::get_if<tws::AccountSummary>(&*item);
      if (row == nullptr || row->account != account_id) continue;
      if (auto number = parse_finite_number(row->value)) values[row->tag] = *number;
    }
  }  // releasing the subscription cancels the summary
  if (values.empty()) return std::nullopt;
  return metrics_from_summary(values);
}

std::vector<Position> fetch_positions(tws::Client& client, const std::string& account_id) {
  std::vector<Position> positions;
  auto rows = client.positions();
  if (!rows) {
    log::line("[ibkr] failed to fetch positions: {}\n", rows.error().message);
    return positions;
  }
  while (true) {
    auto item = rows->next();
    if (!item || std::holds_alternative<tws::PositionEnd>(*item)) break;
    const auto* row = std::get_if<tws::PositionData>(&*item);
    if (row == nullptr || row->account != account_id) continue;
    // Only an exact zero is skipped: a quantity that is not a number is kept.
    if (row->position.to_double() == 0.0) continue;
    positions.push_back(position_from_ibkr(*row));
  }
  return positions;  // releasing the subscription cancels the position stream
}

std::vector<Order> fetch_open_orders(tws::Client& client) {
  std::vector<Order> orders;
  auto batch = client.all_open_orders();
  if (!batch) {
    log::line("[ibkr] failed to fetch open orders: {}\n", batch.error().message);
    return orders;
  }
  std::map<int32_t, tws::OrderStatus> statuses;
  while (true) {
    auto item = batch->next();
    if (!item || std::holds_alternative<tws::OpenOrderEnd>(*item)) break;
    if (auto* status = std::get_if<tws::OrderStatus>(&*item)) {
      const int32_t order_id = status->order_id;
      statuses.insert_or_assign(order_id, std::move(*status));
    } else if (const auto* open_order = std::get_if<tws::OpenOrder>(&*item)) {
      auto found = statuses.find(open_order->order.order_id);
      orders.push_back(order_from_ibkr(*open_order, found == statuses.end() ? nullptr : &found->second));
    }
  }
  return orders;
}

}  // namespace tollvane::ibkr
