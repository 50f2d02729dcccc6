#include "ibkr/fetch.hpp"

#include <map>
#include <variant>

#include <fmt/format.h>

#include "ibkr/convert.hpp"
#include "ibkr/order_book.hpp"
#include "tws/errors.hpp"

namespace tollvane::ibkr {

const std::string_view ACCOUNT_SUMMARY_TAGS =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:"
    "ALL";

namespace {

using Clock = std::chrono::steady_clock;

// A request that could not be made, or that the gateway ended with an error, fails its
// step while the connection is still open (the gateway lost its link to IB, say). Once the
// connection has closed it is "nothing more" here: the caller's next step reports the close.
bool ends_step_quietly(const tws::Client& client) {
  return !client.is_open();
}

// Hands out the items of one step's subscription within the step's bounds. The gateway's
// end marker is the caller's to recognise; the end of the stream is "nothing more", and so
// is its failure once the connection has closed (ends_step_quietly).
class StepReader {
 public:
  StepReader(const tws::Client& client, tws::Subscription& subscription, std::string_view step,
             const SnapshotBounds& bounds)
      : client_(client), subscription_(subscription), step_(step), bounds_(bounds) {
    if (bounds.time_limit) deadline_ = Clock::now() + *bounds.time_limit;
  }

  Result<std::optional<tws::Incoming>> next() {
    if (rows_ >= bounds_.max_rows) {
      return fail(tws::protocol_error(fmt::format(
          "the reply to the {} request went past {} rows without its end", step_, bounds_.max_rows)));
    }
    tws::Next item;
    if (deadline_) {
      const auto now = Clock::now();
      // Checked before every item, so that a gateway that never stops sending ends too.
      if (now >= *deadline_) return fail(timed_out());
      item = subscription_.next_for(std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now));
      if (!item && item.error().empty()) return fail(timed_out());
    } else {
      item = subscription_.next();
    }
    if (!item) {
      if (item.error().failed() && item.error().error && !ends_step_quietly(client_)) {
        return fail(*item.error().error);
      }
      return std::optional<tws::Incoming>();
    }
    ++rows_;
    return std::optional<tws::Incoming>(std::move(*item));
  }

 private:
  [[nodiscard]] Error timed_out() const {
    const std::string limit = tws::describe_limit(*bounds_.time_limit);
    if (rows_ == 0)
      return tws::timeout_error(fmt::format("no reply to the {} request within {}", step_, limit));
    return tws::timeout_error(fmt::format(
        "the reply to the {} request did not end within {} ({} messages arrived)", step_, limit, rows_));
  }

  const tws::Client& client_;
  tws::Subscription& subscription_;
  std::string_view step_;
  const SnapshotBounds& bounds_;
  std::optional<Clock::time_point> deadline_;
  std::size_t rows_ = 0;
};

SnapshotBounds without_time_limit() {
  SnapshotBounds bounds;
  bounds.time_limit.reset();
  return bounds;
}

// A read whose request was not taken fails as a whole.
template <typename T>
Result<T> whole(Result<StepRead<T>> read) {
  if (!read) return fail(std::move(read.error()));
  if (read->unasked) return fail(std::move(*read->unasked));
  return std::move(read->value);
}

}  // namespace

Result<StepRead<std::optional<AccountMetrics>>> read_account_summary(tws::Client& client,
                                                                     const std::string& account_id,
                                                                     const SnapshotBounds& bounds) {
  using Read = StepRead<std::optional<AccountMetrics>>;
  std::map<std::string, double> values;
  {
    auto summary = client.account_summary("All", ACCOUNT_SUMMARY_TAGS);
    if (!summary) {
      if (!ends_step_quietly(client)) return fail(std::move(summary.error()));
      return Read{std::nullopt, std::move(summary.error())};
    }
    StepReader reader(client, *summary, "account summary", bounds);
    while (true) {
      auto item = reader.next();
      if (!item) return fail(std::move(item.error()));
      if (!*item || std::holds_alternative<tws::AccountSummaryEnd>(**item)) break;
      const auto* row = std::get_if<tws::AccountSummary>(&**item);
      if (row == nullptr || row->account != account_id) continue;
      if (auto number = parse_finite_number(row->value)) values[row->tag] = *number;
    }
  }  // releasing the subscription cancels the summary
  if (values.empty()) return Read{};
  return Read{metrics_from_summary(values), std::nullopt};
}

Result<StepRead<std::vector<Position>>> read_positions(tws::Client& client, const std::string& account_id,
                                                       const SnapshotBounds& bounds) {
  using Read = StepRead<std::vector<Position>>;
  std::vector<Position> positions;
  auto rows = client.positions();
  if (!rows) {
    if (!ends_step_quietly(client)) return fail(std::move(rows.error()));
    return Read{{}, std::move(rows.error())};
  }
  StepReader reader(client, *rows, "positions", bounds);
  while (true) {
    auto item = reader.next();
    if (!item) return fail(std::move(item.error()));
    if (!*item || std::holds_alternative<tws::PositionEnd>(**item)) break;
    const auto* row = std::get_if<tws::PositionData>(&**item);
    if (row == nullptr || row->account != account_id) continue;
    // Only an exact zero is skipped: a quantity that is not a number is kept.
    if (row->position.to_double() == 0.0) continue;
    positions.push_back(position_from_ibkr(*row));
  }
  return Read{std::move(positions), std::nullopt};  // releasing the subscription cancels the position stream
}

Result<StepRead<OrderBook>> read_open_order_book(tws::Client& client, const SnapshotBounds& bounds) {
  using Read = StepRead<OrderBook>;
  OrderBook book;
  auto batch = client.all_open_orders();
  if (!batch) {
    if (!ends_step_quietly(client)) return fail(std::move(batch.error()));
    return Read{std::move(book), std::move(batch.error())};
  }
  StepReader reader(client, *batch, "open orders", bounds);
  // The orders are put together at the end of the batch: a status may follow its order.
  while (true) {
    auto item = reader.next();
    if (!item) return fail(std::move(item.error()));
    if (!*item || std::holds_alternative<tws::OpenOrderEnd>(**item)) break;
    if (auto* status = std::get_if<tws::OrderStatus>(&**item)) {
      book.add(std::move(*status));
    } else if (auto* open_order = std::get_if<tws::OpenOrder>(&**item)) {
      book.add(std::move(*open_order));
    }
  }
  return Read{std::move(book), std::nullopt};
}

Result<std::optional<AccountMetrics>> fetch_account_summary(tws::Client& client,
                                                            const std::string& account_id) {
  return whole(read_account_summary(client, account_id, without_time_limit()));
}

Result<std::vector<Position>> fetch_positions(tws::Client& client, const std::string& account_id) {
  return whole(read_positions(client, account_id, without_time_limit()));
}

Result<std::vector<Order>> fetch_open_orders(tws::Client& client) {
  auto book = whole(read_open_order_book(client, without_time_limit()));
  if (!book) return fail(std::move(book.error()));
  return book->orders();
}

}  // namespace tollvane::ibkr
