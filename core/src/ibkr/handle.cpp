/*
 * Turns broker commands into requests on one shared TWS client and their replies into the
 * program's own types. An operation that talks to the gateway first takes its own reference
 * through client() and fails early when the slot is empty. Orders pass through build_ticket_order
 * with the account id current at that moment, both for the what-if check and for the real
 * submission. Position, order and fill reads are handed to the fetch functions, and quotes to
 * QuoteStreams, which gets the client through a callback into this object. disconnect() sets the
 * shutdown flag, stops the quotes and then empties the slot, in that order.
 */
#include "ibkr/handle.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "ibkr/convert.hpp"
#include "ibkr/executions.hpp"
#include "ibkr/fetch.hpp"
#include "ibkr/order_entry.hpp"
#include "tollvane/log.hpp"
#include "tws/contract.hpp"
#include "tws/errors.hpp"

namespace tollvane::ibkr {
namespace {

// True only for a final cancelled status. An intermediate one such as "PendingCancel" does not
// match, so cancel_order keeps waiting through it.
bool is_cancellation(const tws::Incoming& item) {
  const auto* status = std::get_if<tws::OrderStatus>(&item);
  return status != nullptr && (status->status == "Cancelled" || status->status == "ApiCancelled");
}

// How long a what-if order's answer may take.
constexpr std::chrono::seconds kWhatIfWait{10};

// A margin or commission figure of a what-if answer; TWS marks "not available" with an
// empty text or the largest double.
std::string preview_amount(const std::string& text) {
  if (text.empty()) return "n/a";
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be one number: "1234.567" gives "1234.57", while "12.5 USD" stops at the
  // blank and gives "n/a". strtod also accepts "inf" and "nan", hence the finite test.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || std::fabs(value) >= 1e300) return "n/a";
  return fmt::format("{:.2f}", value);
}

std::string preview_amount(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 1e300) return "n/a";
  return fmt::format("{:.2f}", value);
}

OrderCheck what_if_answer(const tws::OpenOrder& answer) {
  const tws::OrderState& state = answer.order_state;
  // A reject reason decides the verdict before any figure is read, so a refused order shows no
  // margin numbers.
  if (!state.reject_reason.empty()) {
    return OrderCheck{.verdict = OrderCheck::Verdict::Refused, .figures = {}, .reason = state.reject_reason};
  }
  std::string commission = preview_amount(state.commission_and_fees);
  // The currency is added only to a real amount: 1.05 with "USD" becomes "1.05 USD", but a missing
  // commission stays a plain "n/a".
  if (!state.commission_and_fees_currency.empty() && commission != "n/a")
    commission += " " + state.commission_and_fees_currency;
  OrderCheck check{.verdict = OrderCheck::Verdict::Accepted, .figures = {}, .reason = {}};
  check.figures = {
      {"Initial margin change", preview_amount(state.init_margin_change)},
      {"Maintenance margin change", preview_amount(state.maint_margin_change)},
      {"Equity with loan after", preview_amount(state.equity_with_loan_after)},
      {"Commission", commission},
  };
  // A warning is one more figure and leaves the verdict Accepted.
  if (!state.warning_text.empty()) check.figures.emplace_back("Warning", state.warning_text);
  return check;
}

OrderCheck unavailable(std::string reason) {
  return OrderCheck{.verdict = OrderCheck::Verdict::Unavailable, .figures = {}, .reason = std::move(reason)};
}

}  // namespace

// The callback given to QuoteStreams captures this object and asks for the client at each call, so
// it sees the slot as it is then. It locks client_mutex_, which is not recursive: do not call into
// quotes_ while holding that mutex.
IbkrHandle::IbkrHandle(ShutdownFlag shutdown, std::shared_ptr<tws::Client> client, std::string account_id)
    : shutdown_(std::move(shutdown)), account_id_(std::move(account_id)) {
  // An engaged slot always holds a non-null pointer; the operations rely on this and dereference
  // what client() returns without a null test.
  if (client) client_slot_ = std::move(client);
  quotes_ = std::make_unique<QuoteStreams>([this] { return this->client(); });
}

IbkrHandle::~IbkrHandle() {
  // Runs while the mutex and the slot used by the callback still exist. After a disconnect() this
  // is a second stop.
  quotes_->stop();
}

Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
  std::lock_guard lock(client_mutex_);
  if (!client_slot_) return fail(tws::connect_error("IBKR client disconnected"));
  return *client_slot_;
}

// Returned by value because switch_account may replace the string as soon as the lock is released.
std::string IbkrHandle::account_id() const {
  std::shared_lock lock(account_mutex_);
  return account_id_;
}

// Refused means the ticket failed its own checks or the gateway turned the order down; Unavailable
// means no verdict could be had, so the order may still be good.
OrderCheck IbkrHandle::check_order(const OrderTicket& ticket) {
  auto order = build_ticket_order(ticket, account_id());
  if (!order)
    return OrderCheck{
        .verdict = OrderCheck::Verdict::Refused, .figures = {}, .reason = order.error().message};
  // This flag is all that separates the request from a real order: the place_order call below is
  // the same one submit_order uses.
  order->what_if = true;
  auto client = this->client();
  if (!client) return unavailable(client.error().message);
  // Listen before sending, so the answer cannot pass unseen.
  auto answers = (*client)->order_updates();
  if (!answers) return unavailable(answers.error().message);
  const int32_t order_id = (*client)->next_order_id();
  if (auto sent = (*client)->place_order(order_id, tws::stock_contract(ticket.symbol), *order); !sent)
    return unavailable(fmt::format("Failed to send the what-if order: {}", sent.error().message));
  // One deadline covers the whole wait. Unrelated messages use up the 10 s instead of restarting
  // it.
  const auto deadline = std::chrono::steady_clock::now() + kWhatIfWait;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0 and ends the wait.
    if (left.count() <= 0) return unavailable("no what-if answer from the gateway in time");
    auto item = answers->next_for(left);
    if (!item) {
      // An empty result means only that this wait ran out; the loop goes back to the deadline
      // test, which gives the answer.
      if (item.error().empty()) continue;
      return unavailable("the connection ended before the what-if answer");
    }
    if (const auto* open_order = std::get_if<tws::OpenOrder>(&*item);
        open_order != nullptr && open_order->order.order_id == order_id) {
      return what_if_answer(*open_order);
    }
    // Notices carrying this order id are passed over, since the real answer can still follow them.
    if (const auto* error = std::get_if<tws::ErrorMessage>(&*item);
        error != nullptr && error->id == order_id && !error->is_notice()) {
      return OrderCheck{.verdict = OrderCheck::Verdict::Refused,
                        .figures = {},
                        .reason = fmt::format("{} (error {})", error->text, error->code)};
    }
  }
}

// TWS has no pre-check of its own before an order (its what-if is check_order): the order
// goes out alone whatever `precheck` asks. The order's own checks come first, so a refused
// order costs no traffic and no order id.
Result<SubmittedOrder> IbkrHandle::submit_order(const OrderTicket& ticket, Precheck /*precheck*/) {
  auto order = build_ticket_order(ticket, account_id());
  if (!order) return fail(order.error());
  auto client = this->client();
  if (!client) return fail(client.error());
  const int32_t order_id = (*client)->next_order_id();
  if (auto placed = (*client)->place_order(order_id, tws::stock_contract(ticket.symbol), *order); !placed) {
    return fail(placed.error().within("Failed to place order"));
  }
  // The reply reports that the order was sent. Nothing here waits for the gateway to accept it;
  // the key is the id to follow it by.
  return SubmittedOrder{.key_kind = SubmittedOrder::Key::OrderId,
                        .key = std::to_string(order_id),
                        .reply = fmt::format("Order {} submitted", order_id)};
}

Result<void> IbkrHandle::cancel_all_orders() {
  auto client = this->client();
  if (!client) return fail(client.error());
  if (auto sent = (*client)->global_cancel(); !sent)
    return fail(sent.error().within("Failed to cancel all orders"));
  return {};
}

// An empty result means no objection is known, not that a cancel will succeed. For an order of
// client 7, a connection as client 3 gets the text below, while client 7 or client 0 gets nothing.
std::optional<std::string> IbkrHandle::cannot_cancel(const Order& order) const {
  // Orders entered in TWS (client 0) have their own rule, which the front ends state.
  if (!order.clientId || *order.clientId == 0 || entered_in_tws(order)) return std::nullopt;
  auto connected = client();
  if (!connected) return std::nullopt;  // the cancel itself will say the connection is gone
  const int32_t own = (*connected)->client_id();
  if (own == 0 || own == *order.clientId) return std::nullopt;  // client 0 may act on every order
  return fmt::format("was placed by client {}: only that client can cancel it (this connection is client {})",
                     *order.clientId, own);
}

Result<std::string> IbkrHandle::cancel_order(const std::string& /*account_id*/, const std::string& order_id) {
  const auto id = parse_order_id(order_id);
  if (!id) return fail(Error::config(fmt::format("Invalid order ID: {}", order_id)));
  auto client = this->client();
  if (!client) return fail(client.error());
  auto replies = (*client)->cancel_order(*id);
  if (!replies) return fail(replies.error().within("Failed to cancel order"));
  // Wait for the gateway's word on the cancel; a refusal (an order already filled, say)
  // or the end of the connection ends the wait too.
  while (true) {
    auto item = replies->next();
    if (!item || is_cancellation(*item)) break;
  }
  return fmt::format("Order {} cancelled", *id);
}

Result<std::string> IbkrHandle::close_position(const std::string& /*position_code*/,
                                               const std::string& symbol) {
  return fail(Error::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& query) {
  auto client = this->client();
  if (!client) return fail(client.error());
  auto found = (*client)->matching_symbols(query);
  if (!found) return fail(found.error().within("Symbol search failed"));
  std::vector<SymbolSuggest> suggestions;
  suggestions.reserve(found->size());
  for (const auto& description : *found) suggestions.push_back(suggest_from_ibkr(description));
  return suggestions;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
  auto client = this->client();
  if (!client) return fail(client.error());
  auto details = (*client)->contract_details(tws::stock_contract(symbol));
  if (!details) return fail(details.error().within("Contract details failed"));
  // This test must come before front(), which is undefined on an empty vector. When several
  // contracts match, the first one is used.
  if (details->empty()) return fail(Error::config(fmt::format("No contract found for {}", symbol)));
  return instrument_from_ibkr(details->front());
}

// Only the stored id changes. Operations that have already copied the old id finish with it, and
// later ones use the new id.
Result<void> IbkrHandle::switch_account(const std::string& account_id) {
  std::unique_lock lock(account_mutex_);
  account_id_ = account_id;
  return {};
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
  auto client = this->client();
  if (!client) return fail(client.error());
  return fetch_positions(**client, account_id());
}

// Unlike positions and fills, the orders are not narrowed to the current account, so
// switch_account does not change this result.
Result<std::vector<Order>> IbkrHandle::get_orders() {
  auto client = this->client();
  if (!client) return fail(client.error());
  return fetch_open_orders(**client);
}

Result<void> IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  return quotes_->subscribe(symbols);
}

Result<void> IbkrHandle::unsubscribe_quotes(const std::vector<std::string>& symbols) {
  quotes_->unsubscribe(symbols);
  return {};
}

Result<std::vector<Fill>> IbkrHandle::get_fills(std::int64_t from_ms, std::int64_t to_ms) {
  auto client = this->client();
  if (!client) return fail(client.error());
  return fetch_fills(**client, account_id(), from_ms, to_ms);
}

// False both for an empty slot and for a client whose connection has closed by itself, since only
// disconnect() empties the slot.
bool IbkrHandle::is_connected() const {
  auto connected = client();
  return connected && (*connected)->is_open();
}

void IbkrHandle::disconnect() {
  log::progress("[ibkr] disconnect: setting shutdown flag\n");
  // Set before the client is released, so a thread woken by the closing connection already finds
  // the flag set.
  shutdown_->store(true);
  quotes_->stop();  // cancels the market-data lines while the client is still there
  std::shared_ptr<tws::Client> dropped;
  {
    std::lock_guard lock(client_mutex_);
    if (client_slot_) {
      // The pointer is moved out under the lock but released after it, so closing the connection
      // never runs with client_mutex_ held.
      dropped = std::move(*client_slot_);
      // Moving leaves the slot engaged with a null pointer; without this reset client() would hand
      // out that null as a connected client.
      client_slot_.reset();
    }
  }
  if (dropped) {
    // The connection closes here unless an operation or thread still holds a reference;
    // then it closes when the last of them lets go, which ends every subscription.
    dropped.reset();
    log::progress("[ibkr] disconnect: client dropped, subscriptions will unblock\n");
  } else {
    log::progress("[ibkr] disconnect: client already gone\n");
  }
}

}  // namespace tollvane::ibkr
