// Order entry checks that run before any TWS traffic: the order words, the order-id text,
// and that a refused order never reaches for the client (so it takes no order id).

#include "ibkr/order_entry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/handle.hpp"
#include "log_capture.hpp"

namespace tollvane::ibkr {
namespace {

TEST(BuildStockOrder, MapsSideTypeAndTimeInForceByTheTables) {
  struct Case {
    std::string side, type;
    std::optional<double> limit;
    std::string tif;
    std::string action, tws_type, tws_tif;
  };
  const std::vector<Case> cases = {
      {"BUY", "MARKET", std::nullopt, "DAY", "BUY", "MKT", "DAY"},
      {"SELL", "MARKET", std::nullopt, "GTC", "SELL", "MKT", "GTC"},
      {"buy", "MARKET", std::nullopt, "IOC", "SELL", "MKT", "IOC"},  // only "BUY" buys
      {"SHORT", "LIMIT", 12.5, "day", "SELL", "LMT", "DAY"},
      {"BUY", "LIMIT", 0.0, "FOK", "BUY", "LMT", "DAY"},
      {"BUY", "LIMIT", 1.0, "gtc", "BUY", "LMT", "DAY"},
      {"BUY", "LIMIT", 1.0, "GTD", "BUY", "LMT", "DAY"},
  };
  for (const auto& c : cases) {
    auto order = build_stock_order(c.side, 10, c.type, c.limit, c.tif, "DU1234567");
    ASSERT_TRUE(order.has_value()) << c.side << ' ' << c.type;
    EXPECT_EQ(order->action, c.action) << c.side;
    EXPECT_EQ(order->order_type, c.tws_type);
    EXPECT_EQ(order->tif, c.tws_tif) << c.tif;
    EXPECT_EQ(order->account, "DU1234567");
    EXPECT_EQ(order->total_quantity.text(), "10");
    if (c.type == "LIMIT") {
      EXPECT_EQ(order->lmt_price, *c.limit);
    } else {
      EXPECT_TRUE(tws::is_unset(order->lmt_price)) << "a market order has no limit price";
    }
  }
}

TEST(BuildStockOrder, PassesTheQuantityOnUnchecked) {
  for (double quantity : {0.0, -5.0, 2.5}) {
    auto order = build_stock_order("BUY", quantity, "MARKET", std::nullopt, "DAY", "A");
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(order->total_quantity.to_double(), quantity);
  }
}

TEST(BuildStockOrder, RefusesUnknownTypesAndLimitOrdersWithoutPrice) {
  struct Case {
    std::string type;
    std::optional<double> limit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"LIMIT", std::nullopt, "config error: Limit price required for LIMIT orders"},
      {"STOP", 10.0, "config error: Unsupported order type: STOP"},
      {"market", std::nullopt, "config error: Unsupported order type: market"},
      {"STOP_LIMIT", 10.0, "config error: Unsupported order type: STOP_LIMIT"},
      {"", std::nullopt, "config error: Unsupported order type: "},
  };
  for (const auto& c : cases) {
    auto order = build_stock_order("BUY", 1, c.type, c.limit, "DAY", "A");
    ASSERT_FALSE(order.has_value()) << c.type;
    EXPECT_EQ(order.error().to_string(), c.error);
  }
}

TEST(ParseOrderId, SignedThirtyTwoBitDecimalsOnly) {
  struct Case {
    std::string text;
    std::optional<int32_t> id;
  };
  const std::vector<Case> cases = {
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {"0", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"١٢", std::nullopt},  // other scripts' digits are not decimal digits here
  };
  for (const auto& c : cases) EXPECT_EQ(parse_order_id(c.text), c.id) << '"' << c.text << '"';
}

// A handle whose client is already gone: any operation that reached for the client would
// fail with "IBKR client disconnected", so a different error proves the check came first.
std::shared_ptr<IbkrHandle> disconnected_handle() {
  // (A null client is an empty slot; disconnect only sets the flag then.)
  auto handle = std::make_shared<IbkrHandle>(std::make_shared<std::atomic<bool>>(false), nullptr, "DU1");
  test::LogCapture logged;
  handle->disconnect();
  logged.stop();
  return handle;
}

TEST(IbkrHandleChecks, OrderAndIdChecksComeBeforeTheClient) {
  auto handle = disconnected_handle();
  EXPECT_EQ(handle->place_order("AAPL", "BUY", 1, "LIMIT", std::nullopt, std::nullopt, "DAY", {}, {})
                .error()
                .to_string(),
            "config error: Limit price required for LIMIT orders");
  EXPECT_EQ(handle->place_order("AAPL", "BUY", 1, "STOP", 5.0, 4.0, "DAY", {}, {}).error().to_string(),
            "config error: Unsupported order type: STOP");
  for (const std::string text : {"12a", "", " 5", "4294967296"}) {
    EXPECT_EQ(handle->cancel_order("ignored", text).error().to_string(),
              "config error: Invalid order ID: " + text);
  }
  // A valid order and id do reach for the client.
  EXPECT_EQ(handle->place_order("AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY", {}, {})
                .error()
                .to_string(),
            "config error: IBKR client disconnected");
  EXPECT_EQ(handle->cancel_order("", "+42").error().to_string(), "config error: IBKR client disconnected");
}

TEST(IbkrHandleChecks, OperationsWithoutClientAndTheOnesThatNeedNone) {
  auto handle = disconnected_handle();
  const std::string gone = "config error: IBKR client disconnected";
  EXPECT_EQ(handle->search_symbol("AA").error().to_string(), gone);
  EXPECT_EQ(handle->get_instrument_info("AAPL").error().to_string(), gone);
  EXPECT_EQ(handle->get_positions().error().to_string(), gone);
  EXPECT_EQ(handle->get_orders().error().to_string(), gone);
  EXPECT_EQ(handle->close_position("code", "AAPL").error().to_string(),
            "config error: Use close_symbol_position for AAPL instead");
  EXPECT_TRUE(handle->switch_account("NOT-MANAGED").has_value());
  EXPECT_EQ(handle->account_id(), "NOT-MANAGED");
  EXPECT_EQ(handle->broker_name(), "ibkr");
  // Quotes need the gateway now that IB streams them.
  EXPECT_EQ(handle->subscribe_quotes({"AAPL"}).error().to_string(), gone);
  // The defaults of the broker contract.
  EXPECT_TRUE(handle->request_order_history(0, 1).has_value());
  EXPECT_EQ(handle->request_short_locate("AAPL", 1).error().to_string(),
            "HTTP error: Short locate not supported");
}

}  // namespace
}  // namespace tollvane::ibkr
