#pragma once
// What a hotkey sends, decided from the account picture alone (no I/O), so the rule can be
// checked case by case: the order itself, or the reason nothing may be sent.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tollvane/broker_rules.hpp"
#include "tollvane/types.hpp"
#include "tui/hotkeys.hpp"

namespace tollvane::cli::tui {

// A quote older than this counts as no quote for trading.
inline constexpr std::chrono::seconds kQuoteFreshFor{5};

struct OrderIntent {
  std::string symbol;
  std::string side;        // "BUY" or "SELL"
  double quantity = 0.0;   // positive
  std::string order_type;  // "MARKET", "LIMIT", "STOP_MARKET" or "STOP_LIMIT"
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  std::string time_in_force = "DAY";
  std::optional<std::string> position_effect;      // "CLOSING" for a partial close
  std::optional<std::string> close_position_code;  // set: the platform's own close of that position

  // "BUY 2 AAPL LIMIT 187.28 DAY", "SELL 5 AAPL STOP_LIMIT 180 STOP 181 GTC", or
  // "close AAPL (position 123)".
  [[nodiscard]] std::string describe() const;
  bool operator==(const OrderIntent&) const = default;
};

// Whether trading is possible at all right now; the reason when not.
struct TradeGate {
  bool connected = false;
  bool account_is_live = true;
  bool allow_live = false;
};
std::optional<std::string> trade_refusal(const TradeGate& gate);

// The market the rule sees for the selected symbol: the latest quote and its age.
struct MarketView {
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<std::chrono::milliseconds> age;  // none: no quote yet
};

// The order a hotkey sends for `symbol`:
//  limit_buy       LIMIT BUY `quantity` at ask + price_offset
//  limit_sell      LIMIT SELL `quantity` at bid - price_offset
//  close_half      half the position (rounded down, at least 1, at most all of it) at a
//                  marketable limit: a long sells at the bid, a short buys at the ask
//  close_position  the whole position: the platform's own close where it closes positions
//                  by their code (DXtrade), an opposite MARKET order elsewhere (IB)
// Every action needs a fresh quote; the closes need an open position in the symbol. A
// partial close carries the broker's closing position effect, when it has one.
std::expected<OrderIntent, std::string> hotkey_order(const Hotkey& hotkey, const std::string& symbol,
                                                     const MarketView& market,
                                                     const std::optional<Position>& position,
                                                     const BrokerRules& broker);

// The working orders that close the position `held` (signed) in `symbol`: those on the
// side opposite the position. Closing the whole position leaves them nothing to close, so
// they are cancelled with it; a working order left behind would open a new position when
// it fills.
std::vector<const Order*> closing_orders(const std::vector<const Order*>& working, const std::string& symbol,
                                         double held);

// The symbol an order trades: its first leg's instrument, else its own; "?" when neither.
std::string order_instrument(const Order& order);

// "900012 BUY 5 AAPL LIMIT 185", naming an order among others of the same symbol and side.
std::string order_summary(const Order& order);

// Prices sent by the keys are whole cents at or above 1, and 1/100 cent below.
double round_price(double price);

}  // namespace tollvane::cli::tui
