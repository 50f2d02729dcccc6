// The rules a front end asks instead of telling the brokers apart: which key a cancel names
// and which orders are the session's account's.
#include "tollvane/broker_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tollvane {
namespace {

Order order_of(std::optional<std::string> id, std::optional<std::string> chain,
               std::optional<std::string> account) {
  Order order;
  order.orderId = std::move(id);
  order.orderChainId = std::move(chain);
  order.account = std::move(account);
  return order;
}

TEST(BrokerRules, ACancelNamesTheChainOnlyWhereTheBrokerCancelsChains) {
  struct Case {
    BrokerType broker;
    Order order;
    std::string key, kind;
  };
  const Case cases[] = {
      {BrokerType::DxTrade, order_of("880001", "770001", std::nullopt), "770001", "order chain"},
      {BrokerType::DxTrade, order_of("880001", std::nullopt, std::nullopt), "880001", "order id"},
      {BrokerType::Ibkr, order_of("21", "21-chain", std::nullopt), "21", "order id"},
      {BrokerType::Ibkr, order_of(std::nullopt, std::nullopt, std::nullopt), "", "order id"},
  };
  for (const auto& c : cases) {
    const BrokerRules& rules = rules_of(c.broker);
    EXPECT_EQ(rules.cancel_key(c.order), c.key) << c.key;
    EXPECT_EQ(rules.cancel_key_kind(c.order), c.kind) << c.key;
  }
}

TEST(BrokerRules, AnotherAccountsOrderCountsOnlyInAListOfEveryAccount) {
  struct Case {
    BrokerType broker;
    std::optional<std::string> account;
    bool of_account;
  };
  const Case cases[] = {
      {BrokerType::Ibkr, "DU1234567", true},
      {BrokerType::Ibkr, "U7654321", false},
      {BrokerType::Ibkr, std::nullopt, true},  // an order that names no account is taken to be ours
      // DXtrade's snapshot holds the session's account's orders alone, whatever they name.
      {BrokerType::DxTrade, "U7654321", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules_of(c.broker).of_account(order_of("1", std::nullopt, c.account), "DU1234567"),
              c.of_account)
        << c.account.value_or("no account");
  }
}

}  // namespace
}  // namespace tollvane
