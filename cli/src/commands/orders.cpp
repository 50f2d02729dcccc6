// buy, sell, cancel and close: preview, confirmation, one send each, acknowledgement.
#include "commands/orders.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/acknowledgement.hpp"
#include "commands/common.hpp"
#include "commands/instrument_rules.hpp"
#include "commands/order_building.hpp"
#include "commands/order_check_text.hpp"
#include "confirmation.hpp"
#include "json_output.hpp"
#include "tollvane/broker_rules.hpp"
#include "tollvane/log.hpp"
#include "tollvane/number_text.hpp"
#include "tollvane/peer_field.hpp"

namespace tollvane::cli {
namespace {

constexpr const char* kMayBeLive = "it may be live: check with `tollvane-cli orders` before sending it again";
// Between two looks at the IB order list while waiting for cancels to show.
constexpr std::chrono::milliseconds kOrderListPoll{250};

// What the run knows besides the request.
struct Context {
  BrokerSession& session;
  const Config& config;
  const GlobalOptions& global;
  std::ostream& out;
  std::string account;  // the session's current account
  const BrokerRules& rules;

  [[nodiscard]] BrokerHandle& handle() const { return *session.handle; }
};

using text::number_text;

std::string price_text(const std::optional<double>& price) {
  return price ? number_text(*price) : "-";
}

std::string seconds_text(std::chrono::milliseconds wait) {
  return number_text(static_cast<double>(wait.count()) / 1000.0);
}

// ---- preview --------------------------------------------------------------------------

void print_check(const OrderCheck& check, const std::string& indent) {
  for (const std::string& line : order_check_lines(check)) log::line("{}{}\n", indent, line);
}

void print_ticket(const OrderTicket& ticket, const std::string& indent) {
  log::line("{}Side:          {}\n", indent, ticket.side);
  log::line("{}Quantity:      {}\n", indent, number_text(ticket.quantity));
  log::line("{}Symbol:        {}\n", indent, ticket.symbol);
  log::line("{}Order type:    {}\n", indent, ticket.order_type);
  log::line("{}Limit price:   {}\n", indent, price_text(ticket.limit_price));
  log::line("{}Stop price:    {}\n", indent, price_text(ticket.stop_price));
  log::line("{}Time in force: {}\n", indent, ticket.time_in_force);
  if (ticket.position_effect) log::line("{}Position:      {}\n", indent, *ticket.position_effect);
}

// "BUY 10 AAPL": an order's side, unsigned size (its first leg's, when it has legs) and symbol.
std::string order_what(const Order& order) {
  const OrderLeg* leg = first_leg(order);
  std::optional<double> quantity = leg && leg->quantity ? leg->quantity : order.quantity;
  return fmt::format("{} {} {}", shown_or_unknown(order.side),
                     quantity ? number_text(std::fabs(*quantity)) : "?", shown_or_unknown(order.instrument));
}

std::string order_line(const Order& order) {
  return fmt::format("{} {} {} ({})", text::peer_field(order_label(order)), order_what(order),
                     shown_or_unknown(order.type), shown_or_unknown(order.status));
}

// What the acknowledgement line says the order is: side, size and symbol as sent, and the
// average price of what was filled ("BUY 1 AAPL @ 189.54", "BUY 10 AAPL, 4 filled @ 189.5").
std::string acknowledged_order_text(const OrderTicket& ticket, const Order& order) {
  std::string text = fmt::format("{} {} {}", ticket.side, number_text(ticket.quantity), ticket.symbol);
  const OrderLeg* leg = first_leg(order);
  std::optional<double> average = order.averagePrice;
  if (!average && leg) average = leg->averagePrice;
  std::optional<double> filled = order.filledQuantity;
  if (!filled && leg) filled = leg->filledQuantity;
  if (!average || !std::isfinite(*average) || *average == 0.0) return text;
  if (!filled || !std::isfinite(*filled) || *filled <= 0.0) return text;
  if (std::fabs(*filled) < ticket.quantity)
    text += fmt::format(", {} filled", number_text(std::fabs(*filled)));
  return text + " @ " + number_text(*average);
}

// ---- orders entered in TWS ------------------------------------------------------------

constexpr const char* kEnteredInTws = "entered in TWS: cancel it there or from a client with id 0";

// The gateway refuses a cancel by id for an order entered in TWS (its id is 0): such an order
// is never sent a cancel; the user is told where it can be cancelled.
void say_entered_in_tws(const Order& order) {
  log::line(
      "Order {} was entered in TWS: it must be cancelled there (or by an API client with client id 0); "
      "nothing was sent for it.\n",
      order_line(order));
}

// Why an order cannot be cancelled from here: it was entered in TWS, or the broker says
// this connection may not cancel it (IB: another API client placed it). Says so.
std::optional<std::string> say_if_uncancellable(const Context& ctx, const Order& order) {
  if (entered_in_tws(order)) {
    say_entered_in_tws(order);
    return kEnteredInTws;
  }
  auto reason = ctx.handle().cannot_cancel(order);
  if (reason) log::line("Order {} {}; nothing was sent for it.\n", order_line(order), *reason);
  return reason;
}

// Takes the orders that cannot be cancelled from here out of `orders`, says so for each, and
// gives their JSON results.
Json set_aside_uncancellable(const Context& ctx, std::vector<Order>& orders) {
  Json results = Json::array();
  std::vector<Order> kept;
  for (Order& o : orders) {
    auto reason = say_if_uncancellable(ctx, o);
    if (!reason) {
      kept.push_back(std::move(o));
      continue;
    }
    results.push_back(Json{{"orderId", o.orderId.value_or("")},
                           {"permId", o.permId ? Json(*o.permId) : Json(nullptr)},
                           {"symbol", o.instrument ? Json(*o.instrument) : Json(nullptr)},
                           {"status", nullptr},
                           {"error", *reason}});
  }
  orders = std::move(kept);
  return results;
}

// ---- confirmation ---------------------------------------------------------------------

enum class Decision { Send, Declined, NeedsYes, Refused, Interrupted };

// What a user types to send an order the broker's check refused.
constexpr const char* kOverrideWord = "override";

// The confirmation rules: without a terminal only --yes sends; a check that refused stops
// the order unless the user, on a terminal, types the override word after seeing the reason.
Decision decide(bool yes, bool check_refused, const std::string& question) {
  const bool terminal = stdin_is_terminal();
  if (!terminal && !yes) return Decision::NeedsYes;
  if (check_refused && (yes || !terminal)) return Decision::Refused;
  if (yes) return Decision::Send;
  // Sending against the broker's own refusal takes the word itself, not a reflexive "y".
  const Answer answer =
      check_refused
          ? ask_for_word(
                fmt::format("The broker's check refused this. To send it anyway, type {}: ", kOverrideWord),
                kOverrideWord)
          : ask_yes_no(question);
  switch (answer) {
    case Answer::Yes:
      return Decision::Send;
    case Answer::Interrupted:
      return Decision::Interrupted;
    case Answer::No:
      break;
  }
  return Decision::Declined;
}

// The exit status for every decision other than Send, with its line.
int not_sent(Decision decision) {
  switch (decision) {
    case Decision::NeedsYes:
      log::line(
          "Not sent: standard input is not a terminal, so there is no one to confirm; pass --yes to send.\n");
      return kUsageStatus;
    case Decision::Refused:
      log::line("Not sent: the broker's check refused it.\n");
      return 1;
    case Decision::Interrupted:
      log::line("Interrupted: nothing was sent.\n");
      return InterruptGuard::exit_status();
    case Decision::Declined:
    case Decision::Send:
      break;
  }
  log::line("Not sent.\n");
  return 1;
}

// ---- sending --------------------------------------------------------------------------

std::optional<EventWatch> start_watch(Context& ctx) {
  if (!ctx.session.streamer) {
    log::line("Not sent: the session has no event stream.\n");
    return std::nullopt;
  }
  auto started = ctx.session.streamer->start();
  if (!started) {
    log::line("Not sent: the event stream could not start: {}\n", started.error().to_string());
    return std::nullopt;
  }
  return EventWatch(std::move(*started), ctx.session.state);
}

// Sends one order and waits for its word; prints the acknowledgement line. Returns true
// when the broker accepted it; `record` gets the JSON form of what is known.
bool send_order(Context& ctx, EventWatch& watch, const OrderTicket& ticket, std::chrono::milliseconds wait,
                Json& record) {
  // The preview has shown the broker's check of this very ticket.
  auto sent = ctx.handle().submit_order(ticket, Precheck::Done);
  if (!sent) {
    log::line("Sending the {} order for {} failed: {}\nThe order was possibly sent; {}.\n", ticket.side,
              ticket.symbol, sent.error().to_string(), kMayBeLive);
    record = Json{{"symbol", ticket.symbol}, {"status", nullptr}, {"error", sent.error().to_string()}};
    return false;
  }
  // A market order is waited on until it fills (within the wait), so the line can say at what price.
  Acknowledgement ack = wait_for_order(watch, *sent, ticket.symbol, wait, ticket.order_type == "MARKET");
  Order order = ack.order.value_or(Order{});
  if (!order.orderId && sent->key_kind == SubmittedOrder::Key::OrderId) order.orderId = sent->key;
  if (!order.clientOrderId && sent->key_kind == SubmittedOrder::Key::ClientOrderId)
    order.clientOrderId = sent->key;
  if (!order.instrument) order.instrument = ticket.symbol;
  if (!ack.status.empty()) order.status = ack.status;
  if (!ack.reason.empty()) order.rejectReason = ack.reason;
  record = order_json(order);
  // The id, the status and the reason are the broker's texts: shown escaped, on this line.
  const std::string id = text::peer_field(order.orderId.value_or(sent->key));
  const std::string status = text::peer_field(ack.status);
  for (const event::OrderRejection& other : ack.other_rejections) {
    log::line("Note: a rejection for another {} order arrived ({}: {}); it is not order {}'s.\n",
              ticket.symbol, other.code.empty() ? "no order code" : text::peer_field(other.code),
              text::peer_field(other.reason), id);
  }
  std::ostream& line_out = ctx.global.json ? std::cerr : ctx.out;
  switch (ack.outcome) {
    case Acknowledgement::Outcome::Accepted:
      line_out << fmt::format("order {} {}: {}\n", id, status, acknowledged_order_text(ticket, order));
      return true;
    case Acknowledgement::Outcome::Rejected:
      line_out << fmt::format("order {} REJECTED{}\n", id,
                              ack.reason.empty() ? "" : ": " + text::peer_field(ack.reason));
      return false;
    case Acknowledgement::Outcome::Ended:
      line_out << fmt::format("order {} {}: {}\n", id, status, acknowledged_order_text(ticket, order));
      return false;
    case Acknowledgement::Outcome::Interrupted:
      log::line("Stopped waiting: order {} was sent; {}.\n", id, kMayBeLive);
      return false;
    case Acknowledgement::Outcome::NoWord:
      break;
  }
  log::line("No word from the broker on order {} within {} s{}: it was sent; {}.\n", id, seconds_text(wait),
            ack.status.empty() ? "" : fmt::format(" (last status {})", status), kMayBeLive);
  return false;
}

void print_json(const Context& ctx, const Json& document) {
  if (ctx.global.json) write_json(document, ctx.out);
}

// ---- orders of the account ------------------------------------------------------------

bool is_live_account(const AppState& state, const std::string& account_id) {
  auto it = std::find_if(state.accounts.begin(), state.accounts.end(),
                         [&](const Account& a) { return a.id == account_id; });
  return it == state.accounts.end() || !it->is_paper();
}

// The working orders the broker knows: from the session's snapshot (the current account's,
// DXtrade) or asked of the broker (IB: every account of the login).
std::optional<std::vector<Order>> working_orders(Context& ctx) {
  std::vector<Order> all;
  if (ctx.rules.lists_from_snapshot) {
    all = ctx.session.state.orders;
  } else {
    auto fetched = ctx.handle().get_orders();
    if (!fetched) {
      log::line("Could not read the open orders: {}\n", fetched.error().to_string());
      return std::nullopt;
    }
    all = std::move(*fetched);
  }
  std::erase_if(all, [](const Order& o) { return !is_working_order(o); });
  return all;
}

bool of_account(const Context& ctx, const Order& order) {
  return ctx.rules.of_account(order, ctx.account);
}

// The broker's global cancel (IB's), when every working order is meant and it touches no
// other account's orders: it also reaches orders entered in TWS and other clients' orders,
// which this command leaves alone.
bool uses_global_cancel(const Context& ctx, bool whole_account, const std::vector<Order>& all_working) {
  return ctx.rules.has_global_cancel && whole_account &&
         std::all_of(all_working.begin(), all_working.end(), [&](const Order& o) {
           return of_account(ctx, o) && !entered_in_tws(o) && !ctx.handle().cannot_cancel(o);
         });
}

// A dry run: the cancel requests that would go out, on standard error, and as JSON with the
// orders set aside as not cancellable from here (`set_aside`); nothing is sent.
void show_cancel_requests(const Context& ctx, const std::vector<Order>& targets, bool global,
                          const Json& set_aside) {
  Json requests = Json::array();
  if (global) log::line("  Cancel request: one global cancel (every working order of the account)\n");
  for (const Order& o : targets) {
    const std::string kind = global ? "global cancel" : ctx.rules.cancel_key_kind(o);
    const std::string key = global ? std::string() : ctx.rules.cancel_key(o);
    if (!global)
      log::line("  Cancel request for {}: by {} {}\n", text::peer_field(order_label(o)), kind,
                text::peer_field(key));
    requests.push_back(Json{{"orderId", o.orderId.value_or("")},
                            {"symbol", o.instrument ? Json(*o.instrument) : Json(nullptr)},
                            {"by", kind},
                            {"key", global ? Json(nullptr) : Json(key)}});
  }
  print_json(ctx, Json{{"preview", requests}, {"globalCancel", global}, {"notCancellable", set_aside}});
  log::line("Dry run: nothing was sent.\n");
}

// Sends the cancels (IB's global cancel when it touches no other account's orders and
// every working order is meant) and waits until the orders no longer work. Each cancel
// goes out once. Appends one JSON result per order; true when all were cancelled.
bool send_cancels(Context& ctx, EventWatch& watch, const std::vector<Order>& targets, bool whole_account,
                  const std::vector<Order>& all_working, std::chrono::milliseconds wait, Json& results) {
  std::vector<std::string> ids;
  std::vector<std::optional<std::string>> errors(targets.size());
  for (const Order& o : targets) ids.push_back(o.orderId.value_or(""));
  const bool global = uses_global_cancel(ctx, whole_account, all_working);
  if (global) {
    if (auto done = ctx.handle().cancel_all_orders(); !done) {
      for (auto& e : errors) e = done.error().to_string();
    }
  } else {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      auto done = ctx.handle().cancel_order(ctx.account, ctx.rules.cancel_key(targets[i]));
      if (!done) errors[i] = done.error().to_string();
    }
  }

  // The word on each order: the platform pushes the changed order list (DXtrade), or an
  // order that no longer works leaves the broker's open-order list (IB).
  std::vector<std::string> status(targets.size());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto settled = [&] {
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (!errors[i] && status[i].empty()) return false;
    return true;
  };
  if (!ctx.rules.lists_from_snapshot) {
    while (!settled() && std::chrono::steady_clock::now() < deadline && !InterruptGuard::interrupted()) {
      auto open = ctx.handle().get_orders();
      if (open) {
        for (std::size_t i = 0; i < targets.size(); ++i) {
          auto it =
              std::find_if(open->begin(), open->end(), [&](const Order& o) { return o.orderId == ids[i]; });
          if (it == open->end() || !is_working_order(*it))
            status[i] = it == open->end() ? "CANCELLED" : it->status.value_or("CANCELLED");
        }
      }
      if (!settled()) std::this_thread::sleep_for(kOrderListPoll);
    }
  } else if (!settled()) {
    // Only while some cancel went out and has no word yet: a watch that starts settled
    // would wait for the deadline.
    watch.watch(deadline, [&](const BrokerEvent& event) {
      if (const auto* orders = std::get_if<event::Orders>(&event)) {
        for (const Order& o : orders->orders) {
          for (std::size_t i = 0; i < targets.size(); ++i) {
            if (o.orderId == ids[i] && !is_working_order(o)) status[i] = o.status.value_or("CANCELED");
          }
        }
      }
      return settled();
    });
  }

  bool all_ok = true;
  std::ostream& line_out = ctx.global.json ? std::cerr : ctx.out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Json result = Json{{"orderId", ids[i]},
                       {"symbol", targets[i].instrument ? Json(*targets[i].instrument) : Json(nullptr)}};
    if (errors[i]) {
      // A failed request (a gateway timeout, a dropped connection) may still have reached
      // the broker.
      log::line(
          "Cancel of order {} failed: {}\nThe cancel was possibly sent; check with `tollvane-cli orders`.\n",
          ids[i], *errors[i]);
      result["status"] = nullptr;
      result["error"] = *errors[i];
      all_ok = false;
    } else if (status[i].empty() && InterruptGuard::interrupted()) {
      log::line("Stopped waiting: the cancel of order {} was sent; check with `tollvane-cli orders`.\n",
                ids[i]);
      result["status"] = nullptr;
      result["error"] = "stopped waiting";
      all_ok = false;
    } else if (status[i].empty()) {
      log::line("No word on the cancel of order {} within {} s: check with `tollvane-cli orders`.\n", ids[i],
                seconds_text(wait));
      result["status"] = nullptr;
      result["error"] = "no confirmation in time";
      all_ok = false;
    } else {
      line_out << fmt::format("order {} {}: {}\n", text::peer_field(ids[i]), text::peer_field(status[i]),
                              order_what(targets[i]));
      result["status"] = status_json(status[i]);
      result["error"] = nullptr;
      if (status[i] != "CANCELED" && status[i] != "CANCELLED") all_ok = false;
    }
    results.push_back(std::move(result));
  }
  return all_ok;
}

// ---- the instrument ------------------------------------------------------------------

// The instrument `symbol` names, looked up once for the command: a symbol the broker does
// not know exactly is refused before any preview, and the steps are what the order's
// amounts are held to. Says why when there is none.
std::optional<InstrumentSteps> resolve_instrument(Context& ctx, const std::string& symbol) {
  auto instrument = ctx.handle().get_instrument_info(symbol);
  if (!instrument) {
    if (is_unreadable_answer(instrument.error())) {
      log::line("The broker's answer about symbol {} could not be read: {}; nothing was sent.\n",
                text::peer_field(symbol), instrument.error().to_string());
    } else {
      log::line("Unknown symbol {}: {}; nothing was sent.\n", text::peer_field(symbol),
                instrument.error().to_string());
    }
    return std::nullopt;
  }
  if (instrument->symbol && *instrument->symbol != symbol) {
    log::line("Unknown symbol {}: the broker answered with instrument {}; nothing was sent.\n",
              text::peer_field(symbol), text::peer_field(*instrument->symbol));
    return std::nullopt;
  }
  InstrumentSteps steps = steps_of(*instrument);
  steps.symbol = symbol;
  return steps;
}

// Whether the amounts fit the instrument's steps; says why not.
bool amounts_fit(const OrderAmounts& amounts, const InstrumentSteps& steps) {
  auto fits = check_order_amounts(amounts, steps);
  if (!fits) log::line("Not sent: {}.\n", fits.error());
  return fits.has_value();
}

// ---- the commands ---------------------------------------------------------------------

int run_order(Context& ctx, const CheckedOrder& request) {
  const OrderTicket& ticket = request.ticket;
  auto steps = resolve_instrument(ctx, ticket.symbol);
  if (!steps || !amounts_fit(request.typed, *steps)) return 1;
  OrderCheck check = ctx.handle().check_order(ticket);
  log::line("Order preview:\n  Account:       {}\n", ctx.account);
  print_ticket(ticket, "  ");
  print_check(check, "  ");
  const bool refused = check.verdict == OrderCheck::Verdict::Refused;
  // What a run that sends nothing shows on standard output: the order it would have sent and
  // the broker's word on it (a refusal's reason included).
  const Json unsent{{"preview", ticket_json(ticket, ctx.account)}, {"check", check_json(check)}};
  if (request.dry_run) {
    print_json(ctx, unsent);
    log::line("Dry run: nothing was sent.\n");
    return refused ? 1 : 0;
  }
  Decision decision = decide(request.yes, refused, "Send this order? [y/N] ");
  if (decision != Decision::Send) {
    print_json(ctx, unsent);
    return not_sent(decision);
  }

  auto watch = start_watch(ctx);
  if (!watch) return 1;
  InterruptGuard interrupts;
  Json record;
  const bool accepted = send_order(ctx, *watch, ticket, request.wait, record);
  print_json(ctx, record);
  if (InterruptGuard::interrupted()) return InterruptGuard::exit_status();
  return accepted ? 0 : 1;
}

int run_cancel(Context& ctx, const CheckedCancel& request) {
  auto working = working_orders(ctx);
  if (!working) return 1;
  std::vector<Order> targets;
  if (request.all) {
    for (const Order& o : *working) {
      if (!of_account(ctx, o)) continue;
      if (request.symbol && o.instrument != request.symbol) continue;
      targets.push_back(o);
    }
  } else {
    bool any_uncancellable = false;
    for (const std::string& id : request.order_ids) {
      // An id names one order; 0 names every order entered in TWS, and "TWS:" with a permId one of them.
      std::vector<Order> named;
      for (const Order& o : *working) {
        // (Where the list spans the login's accounts, another account's order is found too; the
        // live-account rule below decides whether it may be cancelled.)
        if (o.orderId == id || order_label(o) == id) named.push_back(o);
      }
      if (named.empty()) {
        log::line("No working order {} in account {}: nothing was sent.\n", id, ctx.account);
        return 1;
      }
      for (const Order& o : named) {
        if (say_if_uncancellable(ctx, o)) any_uncancellable = true;
      }
      targets.push_back(named.front());
    }
    if (any_uncancellable) return 1;
  }
  Json results = set_aside_uncancellable(ctx, targets);
  const bool set_aside = !results.empty();
  // A list of every account of the login (IB's) may hold a live account's order: it is
  // cancelled only where live trading is allowed.
  if (ctx.rules.lists_every_account && !ctx.config.account.allow_live) {
    for (const Order& o : targets) {
      const std::string owner = o.account.value_or("");
      if (is_live_account(ctx.session.state, owner)) {
        log::line(
            "Refusing to cancel order {} of live account {} (allow_live is not set): nothing was sent.\n",
            o.orderId.value_or("?"), owner.empty() ? "?" : owner);
        return 1;
      }
    }
  }
  if (targets.empty()) {
    if (!set_aside) log::line("No working orders to cancel in account {}.\n", ctx.account);
    print_json(ctx, results);
    return set_aside ? 1 : 0;
  }
  log::line("Cancel preview:\n  Account:       {}\n  Orders to cancel ({}):\n", ctx.account, targets.size());
  for (const Order& o : targets) log::line("    {}\n", order_line(o));
  if (request.dry_run) {
    show_cancel_requests(ctx, targets, uses_global_cancel(ctx, request.all && !request.symbol, *working),
                         results);
    return set_aside ? 1 : 0;
  }
  Decision decision =
      decide(request.yes, false,
             targets.size() == 1 ? "Cancel this order? [y/N] "
                                 : fmt::format("Cancel these {} orders? [y/N] ", targets.size()));
  if (decision != Decision::Send) return not_sent(decision);

  auto watch = start_watch(ctx);
  if (!watch) return 1;
  InterruptGuard interrupts;
  const bool ok =
      send_cancels(ctx, *watch, targets, request.all && !request.symbol, *working, request.wait, results);
  print_json(ctx, results);
  if (InterruptGuard::interrupted()) return InterruptGuard::exit_status();
  return ok && !set_aside ? 0 : 1;
}

struct CloseStep {
  std::string symbol;
  Position position;
  OrderTicket ticket;              // the closing order (also what the check looks at)
  bool by_close_position = false;  // DXtrade: the whole position through the close request
  OrderCheck check;
};

// The position's symbol, or the symbol of its instrument when the platform left it out.
std::string position_symbol(const AppState& state, const Position& position) {
  if (position.symbol && !position.symbol->empty()) return *position.symbol;
  if (!position.positionKey || !position.positionKey->instrumentId) return {};
  for (const Instrument& instrument : state.instruments) {
    if (instrument.id == position.positionKey->instrumentId && instrument.symbol) return *instrument.symbol;
  }
  return {};
}

// Waits until the DXtrade position with `code` is gone from the account's positions.
bool wait_position_gone(EventWatch& watch, const std::string& code, std::chrono::milliseconds wait) {
  auto gone = [&](const std::vector<Position>& positions) {
    return std::none_of(positions.begin(), positions.end(), [&](const Position& p) {
      return p.positionKey && p.positionKey->positionCode == code && p.quantity.value_or(0.0) != 0.0;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + wait;
  return watch.watch(deadline, [&](const BrokerEvent& event) {
    const auto* positions = std::get_if<event::Positions>(&event);
    return positions != nullptr && gone(positions->positions);
  }) == EventWatch::End::Done;
}

int run_close(Context& ctx, const CheckedClose& request) {
  std::vector<Position> positions;
  if (ctx.rules.lists_from_snapshot) {
    positions = ctx.session.state.positions;
  } else {
    auto fetched = ctx.handle().get_positions();
    if (!fetched) {
      log::line("Could not read the positions: {}\n", fetched.error().to_string());
      return 1;
    }
    positions = std::move(*fetched);
  }
  std::erase_if(positions, [](const Position& p) { return position_quantity(p) == 0.0; });

  std::vector<CloseStep> steps;
  for (const Position& p : positions) {
    const std::string symbol = position_symbol(ctx.session.state, p);
    if (!request.all && symbol != *request.symbol) continue;
    const bool has_code = p.positionKey && p.positionKey->positionCode;
    const bool by_close_position = ctx.rules.closes_by_position_code &&
                                   request.size.kind == CloseSize::Kind::Whole && !request.limit && has_code;
    if (symbol.empty() && !by_close_position) {
      log::line("Cannot close a position without a symbol ({}): nothing was sent.\n",
                has_code ? *p.positionKey->positionCode : "no position code");
      return 1;
    }
    auto ticket = close_ticket(p, symbol, request.size, request.limit);
    if (!ticket) {
      log::line("Cannot close {}: {}: nothing was sent.\n", symbol, ticket.error());
      return 1;
    }
    steps.push_back(CloseStep{.symbol = symbol,
                              .position = p,
                              .ticket = *ticket,
                              .by_close_position = by_close_position,
                              .check = {}});
  }
  if (!request.all && steps.empty()) {
    log::line("No open position in {} in account {}: nothing was sent.\n", *request.symbol, ctx.account);
    return 1;
  }
  // A typed quantity or limit must fit the instrument (neither goes with --all).
  if (request.quantity_text || request.limit_text) {
    auto instrument = resolve_instrument(ctx, steps.front().symbol);
    const OrderAmounts typed{
        .quantity = request.quantity_text.value_or(shortest_text(steps.front().ticket.quantity)),
        .limit = request.limit_text,
        .stop = std::nullopt};
    if (!instrument || !amounts_fit(typed, *instrument)) return 1;
  }
  std::vector<Order> cancels;
  std::vector<Order> working_all;
  Json results = Json::array();  // the orders entered in TWS first, then what was sent
  if (request.all) {
    auto working = working_orders(ctx);
    if (!working) return 1;
    working_all = *working;
    for (const Order& o : *working)
      if (of_account(ctx, o)) cancels.push_back(o);
    results = set_aside_uncancellable(ctx, cancels);
  }
  const bool set_aside = !results.empty();
  if (steps.empty() && cancels.empty()) {
    if (!set_aside) log::line("Nothing to close in account {}.\n", ctx.account);
    print_json(ctx, request.dry_run ? Json{{"preview", Json::array()}, {"check", Json::array()}} : results);
    return set_aside ? 1 : 0;
  }

  bool refused = false;
  log::line("Close preview:\n  Account:       {}\n", ctx.account);
  if (request.all) {
    log::line("  Working orders to cancel first ({}):\n", cancels.size());
    for (const Order& o : cancels) log::line("    {}\n", order_line(o));
  }
  for (CloseStep& step : steps) {
    step.check = step.symbol.empty()
                     ? OrderCheck{.verdict = OrderCheck::Verdict::Unavailable,
                                  .figures = {},
                                  .reason = "the position has no symbol to check an order for"}
                     : ctx.handle().check_order(step.ticket);
    refused = refused || step.check.verdict == OrderCheck::Verdict::Refused;
    log::line("  Close {} (position {}{}):\n",
              step.symbol.empty() ? *step.position.positionKey->positionCode : step.symbol,
              number_text(position_quantity(step.position)),
              step.by_close_position ? ", whole, through the platform's position close" : "");
    print_ticket(step.ticket, "    ");
    print_check(step.check, "    ");
  }
  if (request.dry_run) {
    Json preview = Json::array();
    Json checks = Json::array();
    for (const CloseStep& step : steps) {
      preview.push_back(ticket_json(step.ticket, ctx.account));
      checks.push_back(check_json(step.check));
    }
    Json cancel_ids = Json::array();
    for (const Order& o : cancels) cancel_ids.push_back(o.orderId.value_or(""));
    Json document{{"preview", preview}, {"check", checks}};
    if (request.all) document["cancel"] = cancel_ids;
    print_json(ctx, document);
    log::line("Dry run: nothing was sent.\n");
    return refused || set_aside ? 1 : 0;
  }
  Decision decision = decide(
      request.yes, refused,
      request.all ? "Cancel these orders and close these positions? [y/N] " : "Send this close? [y/N] ");
  if (decision != Decision::Send) return not_sent(decision);

  auto watch = start_watch(ctx);
  if (!watch) return 1;
  InterruptGuard interrupts;
  bool ok = !set_aside;
  if (!cancels.empty())
    ok = send_cancels(ctx, *watch, cancels, true, working_all, request.wait, results) && ok;
  std::ostream& line_out = ctx.global.json ? std::cerr : ctx.out;
  for (const CloseStep& step : steps) {
    if (InterruptGuard::interrupted()) {
      log::line("Interrupted: the remaining closes were not sent.\n");
      ok = false;
      break;
    }
    if (step.by_close_position) {
      const std::string code = *step.position.positionKey->positionCode;
      auto closed = ctx.handle().close_position(code, step.symbol);
      // The closing trade's side and size, as every order shows them (not the position's sign).
      Json result{{"symbol", step.symbol},
                  {"positionCode", code},
                  {"side", step.ticket.side},
                  {"quantity", std::fabs(position_quantity(step.position))}};
      if (!closed) {
        log::line("Closing {} failed: {}\nThe close was possibly sent; {}.\n", step.symbol,
                  closed.error().to_string(), kMayBeLive);
        result["status"] = nullptr;
        result["error"] = closed.error().to_string();
        ok = false;
      } else if (wait_position_gone(*watch, code, request.wait)) {
        line_out << fmt::format("position {} CLOSED\n", step.symbol);
        result["status"] = "CLOSED";
        result["error"] = nullptr;
      } else {
        log::line(
            "No word on the close of {} within {} s: it was sent; check with `tollvane-cli positions`.\n",
            step.symbol, seconds_text(request.wait));
        result["status"] = nullptr;
        result["error"] = "no confirmation in time";
        ok = false;
      }
      results.push_back(std::move(result));
      continue;
    }
    Json record;
    ok = send_order(ctx, *watch, step.ticket, request.wait, record) && ok;
    results.push_back(Json{{"symbol", step.symbol}, {"order", record}});
  }
  print_json(ctx, results);
  if (InterruptGuard::interrupted()) return InterruptGuard::exit_status();
  return ok ? 0 : 1;
}

}  // namespace

std::expected<TradingRequest, std::string> check_trading_arguments(Command command,
                                                                   const CommandArguments& arguments) {
  switch (command) {
    case Command::Buy:
    case Command::Sell: {
      auto checked = check_order_arguments(command == Command::Buy ? "BUY" : "SELL", arguments.order);
      if (!checked) return std::unexpected(checked.error());
      return TradingRequest{*checked};
    }
    case Command::Cancel: {
      auto checked = check_cancel_arguments(arguments.cancel);
      if (!checked) return std::unexpected(checked.error());
      return TradingRequest{*checked};
    }
    case Command::Close: {
      auto checked = check_close_arguments(arguments.close);
      if (!checked) return std::unexpected(checked.error());
      return TradingRequest{*checked};
    }
    default:
      break;
  }
  return std::unexpected("not a trading command");
}

bool refuse_without_terminal(const TradingRequest& request) {
  if (stdin_is_terminal()) return false;
  const bool needs_question = std::visit(
      [](const auto& checked) {
        if constexpr (requires { checked.dry_run; }) {
          if (checked.dry_run) return false;
        }
        return !checked.yes;
      },
      request);
  if (needs_question) not_sent(Decision::NeedsYes);
  return needs_question;
}

int run_trading_command(const TradingRequest& request, BrokerSession& session, const Config& config,
                        const GlobalOptions& global, std::ostream& out) {
  // The session must be on the account that was asked for.
  const std::optional<std::string> current = session.state.current_account_id();
  if (config.account.id && current != config.account.id) {
    log::line("Account mismatch: asked for {}, but the session is on {}: nothing was sent.\n",
              *config.account.id, current.value_or("no account"));
    return 1;
  }
  if (!current) {
    log::line("The session has no current account: nothing was sent.\n");
    return 1;
  }
  Context ctx{session, config, global, out, *current, rules_of(config.broker.broker_type)};
  return std::visit(
      [&](const auto& checked) -> int {
        using T = std::decay_t<decltype(checked)>;
        if constexpr (std::is_same_v<T, CheckedOrder>) {
          return run_order(ctx, checked);
        } else if constexpr (std::is_same_v<T, CheckedCancel>) {
          return run_cancel(ctx, checked);
        } else {
          return run_close(ctx, checked);
        }
      },
      request);
}

}  // namespace tollvane::cli
