/*
 * Keeps reported orders and their statuses in separate maps and joins them only when a list is
 * asked for, so neither kind of message has to wait for the other. A nonzero order id selects the
 * API pair of maps, zero the pair keyed by permId.
 */
#include "ibkr/order_book.hpp"

#include <string>
#include <utility>

#include "ibkr/convert.hpp"

namespace tollvane::ibkr {
namespace {

template <typename Key>
const tws::OrderStatus* status_of(const std::map<Key, tws::OrderStatus>& statuses, Key key) {
  // The pointer refers into the map and holds only while that entry stays; null means no status
  // has come yet.
  auto found = statuses.find(key);
  return found == statuses.end() ? nullptr : &found->second;
}

}  // namespace

void OrderBook::add(tws::OpenOrder open_order) {
  const tws::Order& order = open_order.order;
  if (order.order_id != 0) {
    api_orders_.insert_or_assign(order.order_id, std::move(open_order));
  } else {
    tws_orders_.insert_or_assign(order.perm_id, std::move(open_order));
  }
}

bool OrderBook::add(tws::OrderStatus status) {
  if (status.order_id != 0) {
    // Copied out first, because the lookup after the insert still needs the id once status has
    // been moved from.
    const int32_t order_id = status.order_id;
    api_statuses_.insert_or_assign(order_id, std::move(status));
    return api_orders_.contains(order_id);
  }
  const int64_t perm_id = status.perm_id;
  tws_statuses_.insert_or_assign(perm_id, std::move(status));
  return tws_orders_.contains(perm_id);
}

std::vector<Order> OrderBook::orders() const {
  std::vector<Order> orders;
  orders.reserve(api_orders_.size() + tws_orders_.size());
  for (const auto& [order_id, open_order] : api_orders_)
    orders.push_back(order_from_ibkr(open_order, status_of(api_statuses_, order_id)));
  for (const auto& [perm_id, open_order] : tws_orders_)
    orders.push_back(order_from_ibkr(open_order, status_of(tws_statuses_, perm_id)));
  return orders;
}

std::vector<Order> OrderBook::orders_of(const std::string& account_id) const {
  std::vector<Order> orders = this->orders();
  // Only an order naming a different account goes: asked for "A", orders of "A", "B" and none
  // leave the first and last.
  std::erase_if(orders, [&](const Order& order) {
    return order.account && !order.account->empty() && *order.account != account_id;
  });
  return orders;
}

}  // namespace tollvane::ibkr
