/*
 * Picks one of two constant rule tables by broker type, and derives from its flags which key
 * cancels an order and whether an order belongs to an account.
 */
#include "tollvane/broker_rules.hpp"

namespace tollvane {

std::string BrokerRules::cancel_key(const Order& order) const {
  // A missing chain id falls back to the order id, and a missing order id gives the empty text.
  // cancel_key_kind tests the same condition, so the two must change together.
  if (cancels_by_chain && order.orderChainId) return *order.orderChainId;
  return order.orderId.value_or("");
}

std::string BrokerRules::cancel_key_kind(const Order& order) const {
  return cancels_by_chain && order.orderChainId ? "order chain" : "order id";
}

// When every account is listed, an order that names no account counts as the asked one's, because
// value_or puts that account in its place.
bool BrokerRules::of_account(const Order& order, const std::string& account) const {
  // A list of the session's account alone holds nothing else.
  return !lists_every_account || order.account.value_or(account) == account;
}

const BrokerRules& rules_of(BrokerType type) {
  // Both tables are static, so the returned reference stays valid after the call.
  static const BrokerRules kDxTrade{.lists_from_snapshot = true,
                                    .lists_every_account = false,
                                    .has_global_cancel = false,
                                    .closes_by_position_code = true,
                                    .closing_position_effect = "CLOSING",
                                    .numbered_order_ids = false,
                                    .history_as_fills = false,
                                    .stored_login = true,
                                    .cancels_by_chain = true};
  static const BrokerRules kIbkr{.lists_from_snapshot = false,
                                 .lists_every_account = true,
                                 .has_global_cancel = true,
                                 .closes_by_position_code = false,
                                 .closing_position_effect = std::nullopt,
                                 .numbered_order_ids = true,
                                 .history_as_fills = true,
                                 .stored_login = false,
                                 .cancels_by_chain = false};
  switch (type) {
    case BrokerType::Ibkr:
      return kIbkr;
    case BrokerType::DxTrade:
      break;
  }
  return kDxTrade;
}

}  // namespace tollvane
