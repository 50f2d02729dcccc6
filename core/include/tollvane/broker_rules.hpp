#pragma once
// What differs between the back ends in how a front end names, finds, cancels and closes
// orders and positions, and how it connects: asked here, so that a front end never tells
// the brokers apart itself.

#include <functional>
#include <optional>
#include <string>

#include "tollvane/broker.hpp"
#include "tollvane/config.hpp"
#include "tollvane/types.hpp"

namespace tollvane {

struct BrokerRules {
  // The session's snapshot, kept current by the platform's pushes, holds the account's
  // orders and positions (DXtrade); otherwise they are asked of the broker when needed, and
  // an order that no longer works leaves its open-order list (IB).
  bool lists_from_snapshot = false;
  // The broker's order list holds the orders of every account of the login (IB), not only
  // those of the session's account.
  bool lists_every_account = false;
  // One request cancels every working order of the login (IB's global cancel).
  bool has_global_cancel = false;
  // A whole position closes through the platform's own position close, by its position
  // code (DXtrade), rather than by an opposite order.
  bool closes_by_position_code = false;
  // What an order that reduces a position says of itself (DXtrade: "CLOSING").
  std::optional<std::string> closing_position_effect;
  // Order ids are signed 32-bit numbers (IB): no other text can name an order.
  bool numbered_order_ids = false;
  // The history is the fills of a window (IB's executions), not an order history.
  bool history_as_fills = false;
  // The program logs in with a stored login name and password (DXtrade); otherwise the
  // broker's own application holds the login (TWS / IB Gateway).
  bool stored_login = false;
  // A cancel names the order's chain when the order has one (DXtrade), else its order id.
  bool cancels_by_chain = false;

  // The key a cancel request for `order` names.
  [[nodiscard]] std::string cancel_key(const Order& order) const;
  // What that key is: "order chain" or "order id".
  [[nodiscard]] std::string cancel_key_kind(const Order& order) const;
  // Whether `order` is one of `account`'s (an order that names no account is taken to be).
  [[nodiscard]] bool of_account(const Order& order, const std::string& account) const;
};

// The rules of the back end `type` names.
const BrokerRules& rules_of(BrokerType type);

// A front end's way to the configured broker: the configuration's broker_type picks the back
// end. Every call after the first is a reconnection of the same front end: on IB it keeps
// the first connection's client id, since the gateway lets only the client that placed an
// order change or cancel it (each call must come after the previous session's connection
// has been closed). The options (an early stop, the quotes to subscribe) are honoured where
// the back end offers them (DXtrade) and ignored elsewhere.
using BrokerConnector = std::function<Result<BrokerSession>(const Config&, const ConnectOptions&)>;
BrokerConnector broker_connector(const Config& config);

}  // namespace tollvane
