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

// Checks how an OrderTicket becomes a TWS order and how an order-id text becomes a number, all
// without a gateway. ticket_of supplies the tickets, with a fixed symbol and a default quantity of
// 10, so a test names just the values it varies. The first tests run tables of input straight
// through build_ticket_order and parse_order_id. The last two go through a handle whose client is
// gone, where the error text tells which step answered: a check of the input or the attempt to
// reach the client.
OrderTicket ticket_of(std::string side, std::string type, std::optional<double> limit,
                      std::optional<double> stop, std::string tif, double quantity = 10) {
  return OrderTicket{.symbol = "AAPL",
                     .side = std::move(side),
                     .quantity = quantity,
                     .order_type = std::move(type),
                     .limit_price = limit,
                     .stop_price = stop,
                     .time_in_force = std::move(tif),
                     .position_effect = std::nullopt};
}

// Surplus prices are dropped without an error: the first MARKET row gives 5.0 and 4.0, and both
// must end up unset. A limit of 0.0 counts as given, so it is the presence of a price that decides
// and not its value.
TEST(BuildTicketOrder, MapsSideTypePricesAndTimeInForce) {
  struct Case {
    std::string side, type;
    std::optional<double> limit, stop;
    std::string tif;
    std::string tws_type;
  };
  // Each time in force reaches the gateway as it was asked for (FOK included); a price the
  // type does not use is left unset.
  const std::vector<Case> cases = {
      {"BUY", "MARKET", 5.0, 4.0, "DAY", "MKT"},
      {"SELL", "MARKET", std::nullopt, std::nullopt, "GTC", "MKT"},
      {"BUY", "LIMIT", 12.5, 4.0, "IOC", "LMT"},
      {"BUY", "LIMIT", 0.0, std::nullopt, "FOK", "LMT"},
      {"SELL", "STOP_MARKET", 5.0, 4.0, "DAY", "STP"},
      {"SELL", "STOP_LIMIT", 5.0, 4.0, "GTC", "STP LMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.tif);
    auto order = build_ticket_order(ticket_of(c.side, c.type, c.limit, c.stop, c.tif), "DU1234567");
    ASSERT_TRUE(order.has_value()) << order.error().to_string();
    EXPECT_EQ(order->action, c.side);
    EXPECT_EQ(order->order_type, c.tws_type);
    EXPECT_EQ(order->tif, c.tif);
    EXPECT_EQ(order->account, "DU1234567");
    // A whole quantity loses its decimal part in the text: 10.0 becomes "10".
    EXPECT_EQ(order->total_quantity.text(), "10");
    // The type alone decides which prices are expected: STOP_LIMIT takes both, MARKET takes
    // neither.
    const bool takes_limit = c.type == "LIMIT" || c.type == "STOP_LIMIT";
    const bool takes_stop = c.type == "STOP_MARKET" || c.type == "STOP_LIMIT";
    if (takes_limit) {
      // The rows whose type takes a price all supply it, which makes this dereference valid. A new
      // row has to do the same.
      EXPECT_EQ(order->lmt_price, *c.limit);
    } else {
      // Unused prices need their own unset mark, because 0.0 is accepted as a limit and cannot
      // stand for "no price".
      EXPECT_TRUE(tws::is_unset(order->lmt_price));
    }
    if (takes_stop) {
      EXPECT_EQ(order->aux_price, *c.stop);
    } else {
      EXPECT_TRUE(tws::is_unset(order->aux_price));
    }
  }
}

// Zero, negative and fractional quantities all get through, so any limit on the quantity has to be
// applied outside build_ticket_order.
TEST(BuildTicketOrder, PassesTheQuantityOnUnchecked) {
  for (double quantity : {0.0, -5.0, 2.5}) {
    auto order =
        build_ticket_order(ticket_of("BUY", "MARKET", std::nullopt, std::nullopt, "DAY", quantity), "A");
    ASSERT_TRUE(order.has_value());
    // The three values have exact binary forms, so comparing doubles for equality is reliable
    // here.
    EXPECT_EQ(order->total_quantity.to_double(), quantity);
  }
}

// Each row breaks a single rule, so the table does not fix the order in which the checks run.
// Words match by exact case ("market" and "day" are refused), and a price of the wrong kind does
// not fill a gap: STOP_MARKET with a limit of 5.0 still lacks its stop.
TEST(BuildTicketOrder, RefusesWhatItDoesNotKnowAndMissingPrices) {
  struct Case {
    std::string side, type;
    std::optional<double> limit, stop;
    std::string tif;
    std::string error;
  };
  // A side other than BUY or SELL is refused, never turned into a sale.
  const std::vector<Case> cases = {
      {"buy", "MARKET", std::nullopt, std::nullopt, "DAY", "config error: Unsupported order side: buy"},
      {"SHORT", "LIMIT", 12.5, std::nullopt, "DAY", "config error: Unsupported order side: SHORT"},
      {"BUY", "LIMIT", std::nullopt, std::nullopt, "DAY",
       "config error: Limit price required for LIMIT orders"},
      {"BUY", "STOP_LIMIT", std::nullopt, 4.0, "DAY",
       "config error: Limit price required for STOP_LIMIT orders"},
      {"BUY", "STOP_LIMIT", 5.0, std::nullopt, "DAY",
       "config error: Stop price required for STOP_LIMIT orders"},
      {"BUY", "STOP_MARKET", 5.0, std::nullopt, "DAY",
       "config error: Stop price required for STOP_MARKET orders"},
      {"BUY", "STOP", 5.0, 4.0, "DAY", "config error: Unsupported order type: STOP"},
      {"BUY", "market", std::nullopt, std::nullopt, "DAY", "config error: Unsupported order type: market"},
      {"BUY", "", std::nullopt, std::nullopt, "DAY", "config error: Unsupported order type: "},
      {"BUY", "MARKET", std::nullopt, std::nullopt, "day", "config error: Unsupported time in force: day"},
      {"BUY", "MARKET", std::nullopt, std::nullopt, "GTD", "config error: Unsupported time in force: GTD"},
  };
  for (const auto& c : cases) {
    auto order = build_ticket_order(ticket_of(c.side, c.type, c.limit, c.stop, c.tif), "A");
    ASSERT_FALSE(order.has_value()) << c.error;
    // The whole text is compared, with the refused word as it was given, so a change of wording
    // has to be made here too.
    EXPECT_EQ(order.error().to_string(), c.error);
  }
}

// The rows on both sides of the 32-bit limits pin the range: 2147483647 passes and 2147483648 does
// not. One leading sign and leading zeros are accepted, so "007" gives 7, but a second sign, a
// space or a decimal point refuses the whole text.
TEST(ParseOrderId, SignedThirtyTwoBitDecimalsOnly) {
  struct Case {
    std::string text;
    // No value here means that the text must be refused.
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
  // The quotes in the message make a leading or trailing space visible when a row fails.
  for (const auto& c : cases) EXPECT_EQ(parse_order_id(c.text), c.id) << '"' << c.text << '"';
}

// A handle whose client is already gone: any operation that reached for the client would
// fail with "IBKR client disconnected", so a different error proves the check came first.
std::shared_ptr<IbkrHandle> disconnected_handle() {
  // (A null client is an empty slot; disconnect only sets the flag then.)
  auto handle = std::make_shared<IbkrHandle>(std::make_shared<std::atomic<bool>>(false), nullptr, "DU1");
  // Keeps the lines that disconnect logs off the test output; the captured text is not used.
  test::LogCapture logged;
  handle->disconnect();
  logged.stop();
  return handle;
}

TEST(IbkrHandleChecks, OrderAndIdChecksComeBeforeTheClient) {
  auto handle = disconnected_handle();
  // The input checks have to come first in both modes, not just when the precheck is still to be
  // made.
  for (const Precheck precheck : {Precheck::Done, Precheck::AsThePlatformDoes}) {
    EXPECT_EQ(handle->submit_order(ticket_of("BUY", "LIMIT", std::nullopt, std::nullopt, "DAY"), precheck)
                  .error()
                  .to_string(),
              "config error: Limit price required for LIMIT orders");
    EXPECT_EQ(handle->submit_order(ticket_of("BUY", "STOP", 5.0, 4.0, "DAY"), precheck).error().to_string(),
              "config error: Unsupported order type: STOP");
  }
  // 4294967296 is 2 to the power of 32, which would become 0 if it were cut down to 32 bits, so it
  // has to be refused before any narrowing.
  for (const std::string text : {"12a", "", " 5", "4294967296"}) {
    EXPECT_EQ(handle->cancel_order("ignored", text).error().to_string(),
              "config error: Invalid order ID: " + text);
  }
  // A valid order and id do reach for the client.
  EXPECT_EQ(
      handle->submit_order(ticket_of("BUY", "MARKET", std::nullopt, std::nullopt, "FOK"), Precheck::Done)
          .error()
          .to_string(),
      "config error: IBKR client disconnected");
  // "+42" parses to 42, so the call passes the id check and fails at the missing client.
  EXPECT_EQ(handle->cancel_order("", "+42").error().to_string(), "config error: IBKR client disconnected");
}

TEST(IbkrHandleChecks, OperationsWithoutClientAndTheOnesThatNeedNone) {
  auto handle = disconnected_handle();
  const std::string gone = "config error: IBKR client disconnected";
  EXPECT_EQ(handle->search_symbol("AA").error().to_string(), gone);
  EXPECT_EQ(handle->get_instrument_info("AAPL").error().to_string(), gone);
  EXPECT_EQ(handle->get_positions().error().to_string(), gone);
  EXPECT_EQ(handle->get_orders().error().to_string(), gone);
  // close_position gives its fixed refusal without looking for the client, so the error differs
  // from the four above.
  EXPECT_EQ(handle->close_position("code", "AAPL").error().to_string(),
            "config error: Use close_symbol_position for AAPL instead");
  // Switching accounts changes the handle's own state alone: it works after disconnect, and
  // account_id gives the new name back unchecked.
  EXPECT_TRUE(handle->switch_account("NOT-MANAGED").has_value());
  EXPECT_EQ(handle->account_id(), "NOT-MANAGED");
  EXPECT_EQ(handle->broker_name(), "ibkr");
  // Quotes need the gateway now that IB streams them.
  EXPECT_EQ(handle->subscribe_quotes({"AAPL"}).error().to_string(), gone);
  // The defaults of the broker contract.
  EXPECT_TRUE(handle->request_order_history(0, 1).has_value());
  // This refusal carries the "HTTP error" prefix, unlike the "config error" of the other
  // operations in this test.
  EXPECT_EQ(handle->request_short_locate("AAPL", 1).error().to_string(),
            "HTTP error: Short locate not supported");
}

}  // namespace
}  // namespace tollvane::ibkr
