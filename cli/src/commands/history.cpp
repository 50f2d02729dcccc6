// history: the orders of a range of New York calendar days as a table. DXtrade answers
// request_order_history with Orders events on the push channel; they are collected until
// the platform has been quiet for a moment, within a fixed bound.

#include <algorithm>
#include <chrono>
#include <exception>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/common.hpp"
#include "probe_window.hpp"
#include "tollvane/log.hpp"
#include "tollvane/peer_field.hpp"

namespace tollvane::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto FIRST_ANSWER_BOUND = 10s;  // from the request to the first Orders event
constexpr auto QUIET_PERIOD = 1500ms;     // no further Orders for this long: the answer is complete
constexpr auto COLLECT_BOUND = 20s;       // the whole collection, whatever arrives

struct Window {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
};

// Midnight of `day` in New York as milliseconds since 1970.
std::int64_t new_york_midnight_ms(const date::year_month_day& day) {
  const date::time_zone* new_york = date::locate_zone("America/New_York");
  const date::zoned_seconds midnight(new_york, date::local_seconds{date::local_days{day}},
                                     date::choose::earliest);
  return std::chrono::duration_cast<std::chrono::milliseconds>(midnight.get_sys_time().time_since_epoch())
      .count();
}

std::optional<date::year_month_day> parse_day(const std::string& text) {
  unsigned year = 0, month = 0, day = 0;
  char extra = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4u-%2u-%2u%c", &year, &month, &day, &extra) != 3) {
    return std::nullopt;
  }
  date::year_month_day parsed{date::year{static_cast<int>(year)}, date::month{month}, date::day{day}};
  if (!parsed.ok()) return std::nullopt;
  return parsed;
}

// The days --from and --to name (each `today` when not given), or why they name none.
std::expected<std::pair<date::year_month_day, date::year_month_day>, std::string> days_of(
    const CommandArgs& args, date::year_month_day today) {
  date::year_month_day from = today, to = today;
  if (args.from) {
    auto parsed = parse_day(*args.from);
    if (!parsed)
      return std::unexpected(fmt::format("invalid date {:?} for --from, expected YYYY-MM-DD", *args.from));
    from = *parsed;
  }
  if (args.to) {
    auto parsed = parse_day(*args.to);
    if (!parsed)
      return std::unexpected(fmt::format("invalid date {:?} for --to, expected YYYY-MM-DD", *args.to));
    to = *parsed;
  }
  if (date::sys_days{to} < date::sys_days{from}) return std::unexpected("--to lies before --from");
  return std::pair{from, to};
}

// --from's midnight up to the end of --to's day (or now, if earlier); both default to today in New York.
std::expected<Window, std::string> window_of(const CommandArgs& args) {
  try {
    const auto now = std::chrono::system_clock::now();
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const date::zoned_time<std::chrono::system_clock::duration> here(date::locate_zone("America/New_York"),
                                                                     now);
    const date::year_month_day today{date::floor<date::days>(here.get_local_time())};

    auto days = days_of(args, today);
    if (!days) return std::unexpected(days.error());
    const auto [from, to] = *days;
    Window window;
    window.from_ms = new_york_midnight_ms(from);
    window.to_ms =
        std::min(now_ms, new_york_midnight_ms(date::year_month_day{date::sys_days{to} + date::days{1}}));
    return window;
  } catch (const std::exception&) {
    return std::unexpected("the time-zone database has no America/New_York");
  }
}

// Orders of the answer by id (the platform may send an order again with a newer state).
// The error: why the answer cannot be trusted to be whole (the push channel failed, say
// on a message over its size limit, or ended before any answer came).
std::expected<std::vector<Order>, std::string> collect_orders(StreamStart& stream) {
  std::map<std::string, Order> by_id;
  std::vector<Order> without_id;
  bool answered = false;
  const auto bound = Clock::now() + COLLECT_BOUND;
  auto deadline = Clock::now() + FIRST_ANSWER_BOUND;
  while (Clock::now() < deadline && Clock::now() < bound) {
    auto event = stream.events.recv_timeout(std::min(time_left(deadline), time_left(bound)));
    if (!event) {
      if (event.error() != RecvError::Disconnected) continue;
      if (auto failure = stream.end->failure())
        return std::unexpected(fmt::format("the push channel failed: {}", *failure));
      if (!answered) return std::unexpected("the push channel closed before the answer came");
      break;
    }
    auto* orders = std::get_if<event::Orders>(&*event);
    if (orders == nullptr) continue;
    answered = true;
    for (Order& order : orders->orders) {
      if (order.orderId) {
        by_id[*order.orderId] = std::move(order);
      } else {
        without_id.push_back(std::move(order));
      }
    }
    deadline = Clock::now() + QUIET_PERIOD;
  }
  std::vector<Order> all;
  for (auto& [id, order] : by_id) all.push_back(std::move(order));
  for (Order& order : without_id) all.push_back(std::move(order));
  std::stable_sort(all.begin(), all.end(), [](const Order& a, const Order& b) {
    return a.createdTime.value_or(0) < b.createdTime.value_or(0);
  });
  return all;
}

std::optional<double> leg_figure(const Order& order, std::optional<double> OrderLeg::*member) {
  const OrderLeg* leg = first_leg(order);
  return leg ? leg->*member : std::nullopt;
}

std::optional<double> quantity_of(const Order& order) {
  auto quantity = order.quantity ? order.quantity : leg_figure(order, &OrderLeg::quantity);
  if (quantity) return std::abs(*quantity);
  return std::nullopt;
}

std::optional<double> price_of(const Order& order) {
  if (order.averagePrice && *order.averagePrice != 0) return order.averagePrice;
  if (order.limitPrice) return order.limitPrice;
  return leg_figure(order, &OrderLeg::price);
}

std::string time_of(const Order& order) {
  if (order.createdTime) return local_time_text(*order.createdTime);
  if (order.issueTime) return text::peer_field(*order.issueTime);
  return order.transactionTime ? text::peer_field(*order.transactionTime) : "?";
}

void print_orders(const std::vector<Order>& orders, const GlobalOptions& options, std::ostream& out) {
  if (options.json) {
    Json list = Json::array();
    for (const Order& order : orders) {
      list.push_back({{"time", json_or_null(order.createdTime)},
                      {"orderId", json_or_null(order.orderId)},
                      {"symbol", json_or_null(order.instrument)},
                      {"side", json_or_null(order.side)},
                      {"quantity", json_or_null(quantity_of(order))},
                      {"price", json_or_null(price_of(order))},
                      {"status", status_json(order.status)}});
    }
    print_json(list, out);
    return;
  }
  if (orders.empty()) {
    out << "No orders in this range.\n";
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Order& order : orders) {
    rows.push_back({time_of(order), shown_or_unknown(order.instrument), shown_or_unknown(order.side),
                    number_text(quantity_of(order), 0), number_text(price_of(order), 2),
                    shown_or_unknown(order.status)});
  }
  print_table({"Time", "Symbol", "Side", "Quantity", "Price", "Status"}, rows, out);
}

// Interactive Brokers answers with executions: one row per fill, with its commission.
void print_fills(const std::vector<Fill>& fills, const GlobalOptions& options, std::ostream& out) {
  if (options.json) {
    Json list = Json::array();
    for (const Fill& fill : fills) {
      list.push_back({{"time", json_or_null(fill.time)},
                      {"orderId", fill.order_id},
                      {"execId", fill.exec_id},
                      {"symbol", fill.symbol},
                      {"side", fill.side},
                      {"quantity", fill.quantity},
                      {"price", fill.price},
                      {"commission", json_or_null(fill.commission)},
                      {"commissionCurrency", json_or_null(fill.commission_currency)},
                      {"status", "FILLED"}});
    }
    print_json(list, out);
    return;
  }
  if (fills.empty()) {
    out << "No fills in this range.\n";
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Fill& fill : fills) {
    rows.push_back({fill.time ? local_time_text(*fill.time) : "?", text::peer_field(fill.symbol),
                    text::peer_field(fill.side), number_text(fill.quantity, 0), number_text(fill.price, 2),
                    "FILLED",
                    fill.commission ? fmt::format("{} {}", number_text(*fill.commission, 2),
                                                  text::peer_field(fill.commission_currency.value_or("")))
                                    : "-"});
  }
  print_table({"Time", "Symbol", "Side", "Quantity", "Price", "Status", "Commission"}, rows, out);
}

}  // namespace

std::expected<void, std::string> check_history_dates(const CommandArgs& args) {
  // The order of the two days is checked here only when both are given: an absent one is
  // today in New York, which the run itself works out.
  for (const auto& [name, text] : {std::pair{"--from", &args.from}, std::pair{"--to", &args.to}}) {
    if (*text && !parse_day(**text))
      return std::unexpected(fmt::format("invalid date {:?} for {}, expected YYYY-MM-DD", **text, name));
  }
  if (args.from && args.to && date::sys_days{*parse_day(*args.to)} < date::sys_days{*parse_day(*args.from)})
    return std::unexpected("--to lies before --from");
  return {};
}

int run_history(BrokerSession& session, const BrokerRules& rules, const CommandArgs& args,
                const GlobalOptions& options, std::ostream& out) {
  auto window = window_of(args);
  if (!window) {  // the dates were checked before connecting: only the time-zone database is left
    log::line("history: {}\n", window.error());
    return 1;
  }
  if (rules.history_as_fills) {
    // A broker that keeps executions, not an order history (IB): the fills of the window.
    auto fills = session.handle->get_fills(window->from_ms, window->to_ms);
    if (!fills) {
      log::line("History request failed: {}\n", fills.error().to_string());
      return 1;
    }
    print_fills(*fills, options, out);
    return 0;
  }
  std::optional<StreamStart> stream = start_events(session);
  if (!stream) return 1;
  if (auto requested = session.handle->request_order_history(window->from_ms, window->to_ms); !requested) {
    log::line("History request failed: {}\n", requested.error().to_string());
    finish_events(stream, *session.handle);
    return 1;
  }
  auto orders = collect_orders(*stream);
  finish_events(stream, *session.handle);
  if (!orders) {
    log::line("History request failed: {}\n", orders.error());
    return 1;
  }
  print_orders(*orders, options, out);
  return 0;
}

}  // namespace tollvane::cli
