#include "ibkr/handle.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "ibkr/convert.hpp"
#include "ibkr/fetch.hpp"
#include "ibkr/order_entry.hpp"
#include "tollvane/log.hpp"
#include "tws/contract.hpp"

namespace tollvane::ibkr {
namespace {

bool is_cancellation(const tws::Incoming& item) {
  const auto* status = std::get_if<tws::OrderStatus>(&item);
  return status != nullptr && (status->status == "Cancelled" || status->status == "ApiCancelled");
}

}  // namespace

IbkrHandle::IbkrHandle(ShutdownFlag shutdown, std::shared_ptr<tws::Client> client, std::string account_id)
    : shutdown_(std::move(shutdown)), account_id_(std::move(account_id)) {
  if (client) client_slot_ = std::move(client);
}

Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
  std::lock_guard lock(client_mutex_);
  if (!client_slot_) return fail(Error::config("IBKR client disconnected"));
  return *client_slot_;
}

std::string IbkrHandle::account_id() const {
  std::shared_lock lock(account_mutex_);
  return account_id_;
}

Result<std::string> IbkrHandle::place_order(const std::string& symbol, const std::string& side,
                                            double quantity, const std::string& order_type,
                                            std::optional<double> limit_price,
                                            std::optional<double> /*stop_price*/,
                                            const std::string& time_in_force,
                                            const std::optional<std::string>& /*position_effect*/,
                                            const std::optional<std::string>& /*instrument_id*/) {
  const tws::Contract contract = tws::stock_contract(symbol);
  // The order's own checks come first: a refused order costs no traffic and no order id.
  auto order = build_stock_order(side, quantity, order_type, limit_price, time_in_force, account_id());
  if (!order) return fail(order.error());
  auto client = this->client();
  if (!client) return fail(client.error());
  const int32_t order_id = (*client)->next_order_id();
  if (auto placed = (*client)->place_order(order_id, contract, *order); !placed) {
    return fail(Error::config(fmt::format("Failed to place order: {}", placed.error().message)));
  }
  return fmt::format("Order {} submitted", order_id);
}

Result<std::string> IbkrHandle::cancel_order(const std::string& /*account_id*/, const std::string& order_id) {
  const auto id = parse_order_id(order_id);
  if (!id) return fail(Error::config(fmt::format("Invalid order ID: {}", order_id)));
  auto client = this->client();
  if (!client) return fail(client.error());
  auto replies = (*client)->cancel_order(*id);
  if (!replies)
    return fail(Error::config(fmt::format("Failed to cancel order: {}", replies.error().message)));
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
  if (!found) return fail(Error::config(fmt::format("Symbol search failed: {}", found.error().message)));
  std::vector<SymbolSuggest> suggestions;
  suggestions.reserve(found->size());
  for (const auto& description : *found) suggestions.push_back(suggest_from_ibkr(description));
  return suggestions;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
  auto client = this->client();
  if (!client) return fail(client.error());
  auto details = (*client)->contract_details(tws::stock_contract(symbol));
  if (!details)
    return fail(Error::config(fmt::format("Contract details failed: {}", details.error().message)));
  if (details->empty()) return fail(Error::config(fmt::format("No contract found for {}", symbol)));
  return instrument_from_ibkr(details->front());
}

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

Result<std::vector<Order>> IbkrHandle::get_orders() {
  auto client = this->client();
  if (!client) return fail(client.error());
  return fetch_open_orders(**client);
}

bool IbkrHandle::is_connected() const {
  auto connected = client();
  return connected && (*connected)->is_open();
}

void IbkrHandle::disconnect() {
  log::line("[ibkr] disconnect: setting shutdown flag\n");
  shutdown_->store(true);
  std::shared_ptr<tws::Client> dropped;
  {
    std::lock_guard lock(client_mutex_);
    if (client_slot_) {
      dropped = std::move(*client_slot_);
      client_slot_.reset();
    }
  }
  if (dropped) {
    // The connection closes here unless an operation or thread still holds a reference;
    // then it closes when the last of them lets go, which ends every subscription.
    dropped.reset();
    log::line("[ibkr] disconnect: client dropped, subscriptions will unblock\n");
  } else {
    log::line("[ibkr] disconnect: client already gone\n");
  }
}

}  // namespace tollvane::ibkr
