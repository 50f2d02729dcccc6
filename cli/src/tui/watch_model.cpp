/*
 * Keeps the picture the live screen draws: the broker state, the log, the equity points, and the
 * focus and selected rows. A snapshot replaces the state and an event updates it; both then record
 * the equity, pull the selections back into range and mark the screen dirty. Logging and price
 * tracking read an event before it is moved into the state. The lists of symbols and working
 * orders are worked out afresh on each call, so row numbers refer to the state of that moment.
 */
#include "tui/watch_model.hpp"
#include "tollvane/log.hpp"
#include "tollvane/number_text.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tui/order_rules.hpp"

namespace tollvane::cli::tui {
namespace {

// The broker's own flag wins when present, even if it says false against a final status. An order
// with neither flag nor status counts as working.
bool is_final(const Order& order) {
  if (order.finalStatus) return *order.finalStatus;
  return order.status && is_final_order_status(*order.status);
}

std::string number_text(std::optional<double> value) {
  return value ? text::number_text(*value) : "?";
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

const char* to_string(LinkState state) {
  switch (state) {
    case LinkState::Connecting:
      return "CONNECTING";
    case LinkState::Live:
      return "LIVE DATA";
    case LinkState::Reconnecting:
      return "RECONNECTING";
    case LinkState::Stopped:
      return "DISCONNECTED";
  }
  return "?";
}

// Starts over from a fresh connection's snapshot. The log, the first prices seen and the added
// symbols survive it, and the equity points do too unless the account differs.
void WatchModel::reset_state(AppState snapshot, SteadyTime now) {
  state = std::move(snapshot);
  broker_link_lost.reset();  // a fresh connection reports its link afresh
  quote_received_.clear();
  // Quotes in the snapshot count as received now, so their ages start from zero.
  for (const auto& [symbol, quote] : state.quotes) quote_received_[symbol] = now;
  // Seeded from the snapshot so that the next orders event does not announce old news: an order
  // already FILLED here and still FILLED there adds no log line.
  order_status_.clear();
  for (const Order& order : state.orders) {
    if (order.orderId && order.status) order_status_[order_label(order)] = *order.status;
  }
  last_update = now;
  note_equity();
  clamp_selection();
  dirty = true;
}

// Beyond the capacity the oldest entries go first.
void WatchModel::add_log(LogKind kind, std::string text) {
  log.push_back({std::chrono::system_clock::now(), kind, std::move(text)});
  while (log.size() > kLogCapacity) log.pop_front();
  dirty = true;
}

// The event is read first and moved into the state last. A heartbeat returns before last_update is
// touched.
void WatchModel::apply(BrokerEvent event, SteadyTime now) {
  if (std::holds_alternative<event::Heartbeat>(event)) return;  // nothing the screen shows changes
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, event::Quote>) {
          quote_received_[value.quote.symbol] = now;
          if (value.quote.last) {
            // The first last price is kept and later ones are only compared with it. With 100,
            // 100, 101 the open is 100 and the symbol counts as moved at the third quote; a return
            // to 100 does not undo that.
            auto [open, first] = session_open_.try_emplace(value.quote.symbol, *value.quote.last);
            if (!first && open->second != *value.quote.last) moved_since_open_.insert(value.quote.symbol);
          }
        } else if constexpr (std::is_same_v<T, event::Orders>) {
          if (state.is_current_account(value.account_id)) note_order_changes(value.orders);
        } else if constexpr (std::is_same_v<T, event::OrderRejection>) {
          add_log(LogKind::Rejection, fmt::format("rejected {}: {}", value.symbol, value.reason));
        } else if constexpr (std::is_same_v<T, event::AccountSwitched>) {
          add_log(LogKind::Info, fmt::format("account switched to {}", value.account_id));
        } else if constexpr (std::is_same_v<T, event::Connectivity>) {
          if (value.up) {
            broker_link_lost.reset();
          } else {
            broker_link_lost = value.code;
          }
          // What was done comes first: the broker's words may be cut at the panel's edge.
          add_log(LogKind::Connection,
                  fmt::format("{} {}{}: {}", value.up ? "broker link back" : "broker link lost", value.code,
                              value.requested_again ? ", quotes requested again" : "", value.text));
        }
      },
      event);
  // From here the event is moved from and must not be read. The steps below need the new state, so
  // they follow it.
  state.apply(std::move(event));
  last_update = now;
  note_equity();
  clamp_selection();
  dirty = true;
}

// Logs each order once per change of status. An order not seen before is reported with its first
// status, so WORKING, WORKING, FILLED gives a progress line, nothing, then a fill entry. Orders
// without an id or a status are passed over.
void WatchModel::note_order_changes(const std::vector<Order>& orders) {
  for (const Order& order : orders) {
    if (!order.orderId || !order.status) continue;
    // Orders entered in TWS share the id 0: the label tells them apart.
    const std::string label = order_label(order);
    auto [seen, inserted] = order_status_.try_emplace(label, *order.status);
    if (!inserted && seen->second == *order.status) continue;
    seen->second = *order.status;
    const std::string& status = *order.status;
    // The size without its sign, as the orders panel shows it: the side says the direction
    // (DXtrade signs the quantity of an order without legs).
    std::optional<double> size = order_size(order);
    // An order without a quantity of its own takes its first leg's; if that is missing too, the
    // text shows a question mark.
    if (const OrderLeg* leg = first_leg(order); !order.quantity && leg) size = leg->quantity;
    if (size) size = std::fabs(*size);
    const std::string what = fmt::format("order {} {} {} {}", label, order.side.value_or(""),
                                         number_text(size), order_instrument(order));
    if (status == "REJECTED") {
      add_log(LogKind::Rejection,
              fmt::format("{} REJECTED{}", what,
                          order.rejectReason ? ": " + *order.rejectReason : std::string()));
    } else if (status == "COMPLETED" || status == "FILLED" || status.find("FILL") != std::string::npos) {
      add_log(LogKind::Fill,
              fmt::format("{} {}{}", what, status,
                          order.averagePrice ? fmt::format(" @ {}", *order.averagePrice) : ""));
    } else {
      // Working, pending, cancelled: the orders panel shows them; the debug log keeps the change.
      log::progress("[watch] {} {}\n", what, status);
    }
  }
}

// Adds a point only when the equity changes: 100, 100, 101 leaves two points, so their spacing
// says nothing about time.
void WatchModel::note_equity() {
  // Done before the metrics are looked at, so one account's points never run on into another's,
  // even while the new account has no equity yet.
  if (const auto account = state.current_account_id(); account != equity_account_) {
    equity_history.clear();
    equity_account_ = account;
  }
  if (!state.metrics || !state.metrics->equity || !std::isfinite(*state.metrics->equity)) return;
  const double equity = *state.metrics->equity;
  if (!equity_history.empty() && equity_history.back() == equity) return;
  equity_history.push_back(equity);
  if (equity_history.size() > kEquityPoints) equity_history.erase(equity_history.begin());
}

// Symbols of positions come first, then the configured ones, then those added by hand, each at its
// first place only. A position in MSFT, a configured AAPL and MSFT and an added TSLA give MSFT,
// AAPL, TSLA.
std::vector<std::string> WatchModel::watchlist() const {
  std::vector<std::string> symbols;
  for (const Position& position : state.positions) {
    if (position.symbol && !contains(symbols, *position.symbol)) symbols.push_back(*position.symbol);
  }
  for (const auto* list : {&configured_watchlist_, &added_watchlist_}) {
    for (const std::string& symbol : *list) {
      if (!contains(symbols, symbol)) symbols.push_back(symbol);
    }
  }
  return symbols;
}

void WatchModel::add_to_watchlist(const std::string& symbol) {
  if (contains(watchlist(), symbol)) return;
  added_watchlist_.push_back(symbol);
  dirty = true;
}

void WatchModel::set_configured_watchlist(std::vector<std::string> symbols) {
  configured_watchlist_ = std::move(symbols);
  dirty = true;
}

// The pointers lead into the state's order list, so they hold only until the next snapshot or
// event.
std::vector<const Order*> WatchModel::working_orders() const {
  // A gateway's order list spans every account of the login: show the current account's.
  const auto current = state.current_account_id();
  std::vector<const Order*> working;
  for (const Order& order : state.orders) {
    if (is_final(order)) continue;
    // An order that names no account is kept, and so is every working order while the current
    // account is unknown.
    if (current && order.account && !order.account->empty() && *order.account != *current) continue;
    working.push_back(&order);
  }
  return working;
}

// Must count the same lists that selected_symbol and selected_order index, or a selection could
// point past the rows shown.
std::size_t WatchModel::rows_in(Panel panel) const {
  switch (panel) {
    case Panel::Positions:
      return state.positions.size();
    case Panel::Orders:
      return working_orders().size();
    case Panel::Watchlist:
      return watchlist().size();
  }
  return 0;
}

// Row 4 of a panel that shrank to 3 rows becomes row 2. A selection is a row number, not an order
// or symbol: when a row above it disappears, the same number means the next entry.
void WatchModel::clamp_selection() {
  for (Panel panel : {Panel::Positions, Panel::Orders, Panel::Watchlist}) {
    std::size_t& row = selection[panel];
    const std::size_t rows = rows_in(panel);
    if (rows == 0) {
      row = 0;
    } else if (row >= rows) {
      row = rows - 1;
    }
  }
}

void WatchModel::move_selection(int delta) {
  std::size_t& row = selection[focus];
  const std::size_t rows = rows_in(focus);
  if (rows == 0) return;
  if (delta < 0) {
    // Compared before subtracting, because the row is unsigned and would wrap below zero. From row
    // 1 a move of -3 gives 0; in 4 rows a move of +5 gives 3.
    row = row >= static_cast<std::size_t>(-delta) ? row - static_cast<std::size_t>(-delta) : 0;
  } else {
    row = std::min(rows - 1, row + static_cast<std::size_t>(delta));
  }
  dirty = true;
}

void WatchModel::next_panel() {
  // Wraps from the last panel to the first, which relies on the panels being numbered from 0
  // without gaps.
  focus = static_cast<Panel>((static_cast<int>(focus) + 1) % kPanelCount);
  dirty = true;
}

std::optional<std::string> WatchModel::selected_symbol() const {
  // A panel with no stored selection counts as row 0; the method is const, so it cannot use the
  // inserting subscript.
  const std::size_t row = selection.contains(focus) ? selection.at(focus) : 0;
  switch (focus) {
    case Panel::Positions:
      if (row < state.positions.size()) return state.positions[row].symbol;
      return std::nullopt;
    case Panel::Orders: {
      const Order* order = selected_order();
      if (order == nullptr) return std::nullopt;
      return order_instrument(*order);
    }
    case Panel::Watchlist: {
      const auto symbols = watchlist();
      if (row < symbols.size()) return symbols[row];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Gives nothing unless the orders panel has the focus. Copy the order if it must outlast the next
// change of state.
const Order* WatchModel::selected_order() const {
  if (focus != Panel::Orders) return nullptr;
  const auto working = working_orders();
  const std::size_t row = selection.contains(Panel::Orders) ? selection.at(Panel::Orders) : 0;
  return row < working.size() ? working[row] : nullptr;
}

// Gives a copy of the first match; a position without a symbol never matches.
std::optional<Position> WatchModel::position_in(const std::string& symbol) const {
  for (const Position& position : state.positions) {
    if (position.symbol == symbol) return position;
  }
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> WatchModel::quote_age(const std::string& symbol,
                                                               SteadyTime now) const {
  auto found = quote_received_.find(symbol);
  if (found == quote_received_.end()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - found->second);
}

// Prefers the last price, then the middle of bid and ask (10.00 and 10.10 give 10.05), then
// whichever side exists.
std::optional<double> WatchModel::mark_price(const std::string& symbol) const {
  auto found = state.quotes.find(symbol);
  if (found == state.quotes.end()) return std::nullopt;
  const PriceQuote& quote = found->second;
  if (quote.last) return quote.last;
  if (quote.bid && quote.ask) return (*quote.bid + *quote.ask) / 2;
  return quote.bid ? quote.bid : quote.ask;
}

// The first last price that a quote event brought to this model, not the exchange's opening price.
std::optional<double> WatchModel::session_open(const std::string& symbol) const {
  auto found = session_open_.find(symbol);
  if (found == session_open_.end()) return std::nullopt;
  return found->second;
}

// Nothing until the price has moved once, so an unmoved symbol differs from one that came back to
// its open, which gives 0. An open of 100 and a last of 101 give 1.
std::optional<double> WatchModel::session_change(const std::string& symbol) const {
  if (!moved_since_open_.contains(symbol)) return std::nullopt;
  auto quote = state.quotes.find(symbol);
  const auto open = session_open(symbol);
  if (quote == state.quotes.end() || !quote->second.last || !open) return std::nullopt;
  return *quote->second.last - *open;
}

// An unknown account counts as live, so a missing account never passes for paper.
bool WatchModel::account_is_live() const {
  return !state.current_account || !state.current_account->is_paper();
}

}  // namespace tollvane::cli::tui
