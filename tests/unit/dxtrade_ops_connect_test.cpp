// The handle that a real DXtrade connect builds, driven against the platform simulator:
// it carries the session's tracking id, CSRF token, cookies and default stock route, and
// what its requests start on the platform comes back over the session's push connection.
// The credentials live in a private kernel keyring (a new user namespace).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "dxtrade_sim.hpp"
#include "private_keyring.hpp"
#include "store/kernel_keyring.hpp"
#include "tollvane/config.hpp"
#include "tollvane/dxtrade.hpp"

namespace tollvane::dxtrade {
namespace {

using test::DxTradeSim;

// Waits (bounded) for an event that `wanted` accepts.
bool wait_for_event(Receiver<BrokerEvent>& events, const std::function<bool(const BrokerEvent&)>& wanted) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = events.recv_timeout(std::chrono::milliseconds(500));
    if (event && wanted(*event)) return true;
    if (!event && event.error() == RecvError::Disconnected) return false;
  }
  return false;
}

TEST(DxTradeOpsThroughConnect, TheSessionHandleActsForTheSession) {
  ASSERT_TRUE(tollvane::testing::use_private_keyring());
  for (const auto& [name, secret] : {std::pair{"username", "demo"}, std::pair{"password", "demo-pass"}}) {
    auto entry = get_entry(name);
    ASSERT_TRUE(entry.has_value());
    ASSERT_TRUE(entry->set_password(secret).has_value());
  }
  auto sim = DxTradeSim::start(TOLLVANE_SOURCE_DIR);
  ASSERT_NE(sim, nullptr);

  Config config;
  config.broker.base_url = sim->url() + "/";
  config.account.id = "10001";
  auto session = connect(config);
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  std::shared_ptr<BrokerHandle> handle = session->handle;
  EXPECT_EQ(handle->broker_name(), "dxtrade");

  auto started = session->streamer->start();
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  auto events = std::move(started->events);

  // The order carries the account, the stored stock route and the push connection's id.
  OrderTicket ticket{.symbol = "AAPL",
                     .side = "BUY",
                     .quantity = 3,
                     .order_type = "MARKET",
                     .limit_price = std::nullopt,
                     .stop_price = std::nullopt,
                     .time_in_force = "DAY",
                     .position_effect = std::nullopt};
  auto placed = handle->submit_order(ticket, Precheck::AsThePlatformDoes);
  ASSERT_TRUE(placed.has_value()) << placed.error().to_string();
  auto order = sim->last_request("/api/orders/single");
  auto tracking = order.header_values("X-Atmosphere-tracking-id");
  ASSERT_EQ(tracking.size(), 1u);
  ASSERT_FALSE(tracking[0].empty());
  std::smatch id;
  ASSERT_TRUE(
      std::regex_search(order.body, id, std::regex(R"re("requestId":"(gwt-uid-[1-9][0-9]{3}-([^"]*))")re")))
      << order.body;
  EXPECT_EQ(id[2].str(), tracking[0]);
  EXPECT_EQ(
      order.body,
      R"({"accountId":"10001","additionalParameters":{"DXBRO_ROUTING":"ARCA"},"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":3,"requestId":")" +
          id[1].str() + R"(","timeInForce":"DAY"})");
  std::string request_id = id[1].str();
  EXPECT_EQ(placed->key, request_id);  // the key the acknowledgement is found by
  EXPECT_TRUE(wait_for_event(events, [&](const BrokerEvent& event) {
    auto* orders = std::get_if<event::Orders>(&event);
    if (orders == nullptr) return false;
    for (const auto& o : orders->orders) {
      if (o.clientOrderId == request_id) return true;
    }
    return false;
  })) << "the placed order never came back over the push connection";

  // Replies meant for this client go to the connection the tracking id names.
  ASSERT_TRUE(handle->subscribe_quotes({"MSFT"}).has_value());
  EXPECT_TRUE(wait_for_event(events, [](const BrokerEvent& event) {
    auto* quote = std::get_if<event::Quote>(&event);
    return quote != nullptr && quote->quote.symbol == "MSFT";
  })) << "no MSFT quote after subscribing";

  // A switch through the handle moves the session: the platform announces it.
  ASSERT_TRUE(handle->switch_account("10002").has_value());
  EXPECT_TRUE(wait_for_event(events, [](const BrokerEvent& event) {
    auto* switched = std::get_if<event::AccountSwitched>(&event);
    return switched != nullptr && switched->account_id == "10002";
  }));
  ASSERT_TRUE(handle->request_short_locate("MSFT", 10).has_value());
  EXPECT_EQ(sim->last_request("/api/shortlocate/issue").query, "accountId=10002&symbol=MSFT&quantity=10");

  // Stop the platform first: its Close ends the reader thread, which can then be joined.
  sim.reset();
  started->thread.join();
}

}  // namespace
}  // namespace tollvane::dxtrade
