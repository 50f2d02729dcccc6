#include "tui/trading.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "commands/order_building.hpp"
#include "commands/order_check_text.hpp"
#include "tollvane/broker_rules.hpp"

namespace tollvane::cli::tui {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Trading::Trading(const Config& config, WatchModel& model, Modal& modal, std::shared_ptr<BrokerHandle>& handle,
                 WatchHost& host)
    : config_(config), model_(model), modal_(modal), handle_(handle), host_(host) {}

void Trading::switch_to(const Account& account) {
  if (model_.state.current_account_id() == account.id) return;
  if (!account.is_paper() && !config_.account.allow_live) {
    model_.add_log(
        LogKind::Error,
        fmt::format("account {} is live; set allow_live = true in [account] to use it", account.id));
    return;
  }
  model_.add_log(LogKind::Connection, fmt::format("switching to account {}", account.id));
  handle_.reset();
  host_.switch_account(account.id);
}

// Arming makes every hotkey send at once, without a ticket or a question: it is asked
// for; going back to SAFE is not.
void Trading::ask_arm() {
  if (model_.armed) {
    model_.armed = false;
    model_.add_log(LogKind::Warning, "hotkeys SAFE: they only show what they would send");
    return;
  }
  modal_ = ConfirmModal{"Arm the hotkeys? ARMED, they send orders at once, without a question",
                        confirmed::ArmHotkeys{}, "hotkeys stay SAFE"};
}

void Trading::arm() {
  model_.armed = true;
  model_.add_log(LogKind::Warning, "hotkeys ARMED: they send orders at once");
}

OrderTicket Trading::order_ticket(const OrderIntent& order) {
  OrderTicket ticket = build_ticket(order.side, order.symbol, order.quantity, order.limit_price,
                                    order.stop_price, order.time_in_force);
  ticket.position_effect = order.position_effect;
  return ticket;
}

// The broker's check of the ticket's order, on the errand thread; its answer goes to the
// ticket if the ticket still shows that order.
void Trading::check_ticket(const OrderIntent& order) {
  if (!handle_) {
    if (auto* open = std::get_if<TicketModal>(&modal_))
      open->ticket.set_check(order, {"Broker check:  check unavailable (not connected)"}, false);
    return;
  }
  host_.submit([this, handle = handle_, order] {
    const OrderCheck check = handle->check_order(order_ticket(order));
    host_.post_task([this, order, lines = order_check_lines(check),
                     refused = check.verdict == OrderCheck::Verdict::Refused]() mutable {
      if (auto* open = std::get_if<TicketModal>(&modal_))
        open->ticket.set_check(order, std::move(lines), refused);
      model_.dirty = true;
    });
  });
}

void Trading::send_ticket(const OrderIntent& order, bool check_refused) {
  if (!check_gate()) return;
  if (check_refused) model_.add_log(LogKind::Warning, "sending although the broker's check refused it");
  send_order(order, Checked::Yes);
}

// Whether trading is possible now; logs the reason when not.
bool Trading::check_gate() {
  const TradeGate gate{handle_ != nullptr && model_.link == LinkState::Live, model_.account_is_live(),
                       config_.account.allow_live};
  if (auto refusal = trade_refusal(gate)) {
    model_.add_log(LogKind::Error, "trading refused: " + *refusal);
    return false;
  }
  return true;
}

void Trading::open_ticket(const std::string& side) {
  auto symbol = model_.selected_symbol();
  if (!symbol) {
    model_.add_log(LogKind::Warning, "select a symbol first (positions, orders or watchlist)");
    return;
  }
  if (!check_gate()) return;
  std::optional<double> price;
  if (auto quote = model_.state.quotes.find(*symbol); quote != model_.state.quotes.end()) {
    price = side == "BUY" ? quote->second.ask : quote->second.bid;
  }
  modal_ = TicketModal{Ticket(*symbol, side, price)};
}

void Trading::press_hotkey(const Hotkey& hotkey) {
  const std::string symbol = model_.selected_symbol().value_or("");
  MarketView market;
  if (auto quote = model_.state.quotes.find(symbol); quote != model_.state.quotes.end()) {
    market.bid = quote->second.bid;
    market.ask = quote->second.ask;
  }
  market.age = model_.quote_age(symbol, Clock::now());
  auto order =
      hotkey_order(hotkey, symbol, market, model_.position_in(symbol), rules_of(config_.broker.broker_type));
  const std::string name = fmt::format("hotkey {} ({})", hotkey.key_text, to_string(hotkey.action));
  if (!order) {
    model_.add_log(LogKind::Warning, fmt::format("{}: nothing sent: {}", name, order.error()));
    return;
  }
  // Closing the whole position takes its working closing orders with it.
  std::vector<Order> closing;
  if (hotkey.action == HotkeyAction::ClosePosition) {
    const auto position = model_.position_in(symbol);
    const double held = position ? position_quantity(*position) : 0.0;
    for (const Order* working : closing_orders(model_.working_orders(), symbol, held)) {
      // One that cannot be cancelled from here stays; ARMED, the log says why.
      const bool cancellable =
          model_.armed ? !say_if_uncancellable(*working)
                       : !entered_in_tws(*working) && !(handle_ && handle_->cannot_cancel(*working));
      if (cancellable) closing.push_back(*working);
    }
  }
  if (!model_.armed) {
    // One line each, so that none is cut at the panel's edge.
    for (const Order& working : closing) {
      model_.add_log(LogKind::Info, fmt::format("SAFE {}: would first cancel closing order {}", name,
                                                order_summary(working)));
    }
    model_.add_log(LogKind::Info, fmt::format("SAFE {}: would send {}", name, order->describe()));
    return;
  }
  if (!check_gate()) return;
  if (hotkey.action == HotkeyAction::ClosePosition) {
    close_with_orders(*order, std::move(closing));
    return;
  }
  send_order(*order);
}

Result<std::string> Trading::reply_of(Result<SubmittedOrder> sent) {
  if (!sent) return fail(std::move(sent.error()));
  return std::move(sent->reply);
}

// Sends once; a failure is reported, never retried (the order may be live anyway).
void Trading::send_order(const OrderIntent& order, Checked checked) {
  model_.add_log(LogKind::Order, "sending " + order.describe());
  host_.submit([this, handle = handle_, order, checked] { place_now(*handle, order, checked); });
}

// On the errand thread: sends `order` once and logs the outcome. An order the ticket has
// checked goes out as the ticket built it; a hotkey's order as the platform's own client
// sends one (after its pre-check, where it has one).
void Trading::place_now(BrokerHandle& handle, const OrderIntent& order, Checked checked) {
  if (!handle.is_connected()) {  // the session ended while the order waited its turn
    host_.post_task([this, order] {
      model_.add_log(LogKind::Error,
                     fmt::format("not sent: {}: the session is being replaced", order.describe()));
    });
    return;
  }
  Result<std::string> sent =
      order.close_position_code
          ? handle.close_position(*order.close_position_code, order.symbol)
          : reply_of(handle.submit_order(
                order_ticket(order), checked == Checked::Yes ? Precheck::Done : Precheck::AsThePlatformDoes));
  // A session the platform ended refused the request (401/403), or the handle refused to
  // send it; otherwise a failure may have come after the platform took the order.
  std::string message =
      sent ? fmt::format("sent {}", order.describe())
      : !handle.is_connected()
          ? fmt::format("order not placed: {} (the session ended)", sent.error().to_string())
          : fmt::format(
                "order failed: {} - it may be live all the same; check "
                "the orders panel",
                sent.error().to_string());
  host_.post_task([this, ok = sent.has_value(), message] {
    model_.add_log(ok ? LogKind::Order : LogKind::Error, message);
  });
}

// Closes a whole position: first cancels its working closing orders (they would open a
// new position if they filled after the close), then sends the close once. A cancel that
// fails does not hold the close back; the log names the order that may still work.
void Trading::close_with_orders(const OrderIntent& close, std::vector<Order> closing) {
  for (const Order& order : closing) {
    model_.add_log(LogKind::Order, fmt::format("cancelling closing order {} before closing the position",
                                               order_summary(order)));
  }
  model_.add_log(LogKind::Order, "sending " + close.describe());
  host_.submit([this, handle = handle_, close, closing = std::move(closing)] {
    for (const Order& order : closing) cancel_now(*handle, order);
    place_now(*handle, close);
  });
}

std::string Trading::cancel_id(const Order& order) const {
  return rules_of(config_.broker.broker_type).cancel_key(order);
}

// Runs after a yes: the connection may have gone (or been replaced) while the question was
// open, so the gate is asked again.
void Trading::cancel(std::vector<Order> orders) {
  if (!check_gate()) return;
  for (const Order& order : orders) {
    model_.add_log(LogKind::Order, fmt::format("cancelling order {}", order.orderId.value_or("?")));
  }
  host_.submit([this, handle = handle_, orders = std::move(orders)] {
    for (const Order& order : orders) cancel_now(*handle, order);
  });
}

// On the errand thread: sends the cancel of `order` once and logs the outcome.
void Trading::cancel_now(BrokerHandle& handle, const Order& order) {
  const std::string id = order.orderId.value_or("?");
  if (!handle.is_connected()) {
    host_.post_task([this, id] {
      model_.add_log(LogKind::Error,
                     fmt::format("cancel of order {} not sent: the session is being replaced", id));
    });
    return;
  }
  auto done = handle.cancel_order(order.account.value_or(""), cancel_id(order));
  std::string message = done ? fmt::format("cancel sent for order {}", id)
                             : fmt::format("cancel of order {} failed: {}", id, done.error().to_string());
  host_.post_task([this, ok = done.has_value(), message] {
    model_.add_log(ok ? LogKind::Order : LogKind::Error, message);
  });
}

// The gateway refuses a cancel by id for an order entered in TWS: it is never sent one.
void Trading::say_entered_in_tws(const Order& order) {
  model_.add_log(LogKind::Error, fmt::format("order {} was entered in TWS: cancel it there or from "
                                             "client id 0; nothing sent",
                                             order_label(order)));
}

// Whether `order` cannot be cancelled from here (entered in TWS, or placed by another IB
// API client); logs why.
bool Trading::say_if_uncancellable(const Order& order) {
  if (entered_in_tws(order)) {
    say_entered_in_tws(order);
    return true;
  }
  auto reason = handle_ ? handle_->cannot_cancel(order) : std::nullopt;
  if (reason)
    model_.add_log(LogKind::Error, fmt::format("order {} {}; nothing sent", order_label(order), *reason));
  return reason.has_value();
}

void Trading::ask_cancel_selected() {
  if (model_.focus != Panel::Orders) {
    ask_cancel_symbol();
    return;
  }
  const Order* order = model_.selected_order();
  if (order == nullptr) {
    model_.add_log(LogKind::Warning, "no working order selected");
    return;
  }
  if (say_if_uncancellable(*order)) return;
  if (!check_gate()) return;
  Order chosen = *order;
  modal_ =
      ConfirmModal{fmt::format("Cancel order {}?", order_summary(chosen)), confirmed::CancelOrders{{chosen}}};
}

// `c` on the positions or the watchlist: the working orders of the selected symbol.
void Trading::ask_cancel_symbol() {
  const auto symbol = model_.selected_symbol();
  if (!symbol) {
    model_.add_log(LogKind::Warning, "select a symbol or, on the orders panel (Tab), an order first");
    return;
  }
  std::vector<Order> working;
  bool any_uncancellable = false;
  for (const Order* order : model_.working_orders()) {
    if (order_instrument(*order) != *symbol) continue;
    if (say_if_uncancellable(*order)) {
      any_uncancellable = true;
    } else {
      working.push_back(*order);
    }
  }
  if (working.empty()) {
    if (!any_uncancellable) model_.add_log(LogKind::Info, fmt::format("no working orders in {}", *symbol));
    return;
  }
  if (!check_gate()) return;
  std::string question = working.size() == 1
                             ? fmt::format("Cancel order {}?", order_summary(working.front()))
                             : fmt::format("Cancel all {} working orders in {}?", working.size(), *symbol);
  modal_ = ConfirmModal{std::move(question), confirmed::CancelOrders{std::move(working)}};
}

void Trading::ask_cancel_all() {
  std::vector<Order> working;
  bool any_uncancellable = false;
  for (const Order* order : model_.working_orders()) {
    if (say_if_uncancellable(*order)) {
      any_uncancellable = true;
    } else {
      working.push_back(*order);
    }
  }
  if (working.empty()) {
    if (!any_uncancellable) model_.add_log(LogKind::Info, "no working orders");
    return;
  }
  if (!check_gate()) return;
  const std::size_t count = working.size();
  modal_ = ConfirmModal{fmt::format("Cancel all {} working order{}?", count, count == 1 ? "" : "s"),
                        confirmed::CancelOrders{std::move(working)}};
}
}  // namespace tollvane::cli::tui
