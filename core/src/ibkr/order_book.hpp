#pragma once
// The open orders the gateway reports and the newest status of each, put together whatever
// order they come in: an ORDER_STATUS may come before or after its OPEN_ORDER, and may repeat.
//
// An order placed through the API is known by its order id. An order entered by hand in TWS
// comes with order id 0 until a client with id 0 binds it, so several such orders share that
// id: they are known by their permId instead, in OPEN_ORDER and ORDER_STATUS alike.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tollvane/types.hpp"
#include "tws/messages.hpp"

namespace tollvane::ibkr {

class OrderBook {
 public:
  // Keeps the order (a later report of the same order replaces it).
  void add(tws::OpenOrder open_order);
  // Keeps the status as its order's newest; true when that order's OPEN_ORDER is known.
  bool add(tws::OrderStatus status);

  // Every order known, each with its newest status: the API orders by order id, then those
  // entered in TWS by permId.
  [[nodiscard]] std::vector<Order> orders() const;
  // The same for one account: the gateway reports the orders of every account of the login.
  // An order that names no account is kept (it cannot be told apart).
  [[nodiscard]] std::vector<Order> orders_of(const std::string& account_id) const;

  // The API orders by order id (what an error message names).
  [[nodiscard]] const std::map<int32_t, tws::OpenOrder>& api_orders() const { return api_orders_; }

 private:
  std::map<int32_t, tws::OpenOrder> api_orders_;
  std::map<int32_t, tws::OrderStatus> api_statuses_;
  std::map<int64_t, tws::OpenOrder> tws_orders_;  // by permId
  std::map<int64_t, tws::OrderStatus> tws_statuses_;
};

}  // namespace tollvane::ibkr
