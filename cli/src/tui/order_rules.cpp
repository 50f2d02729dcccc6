/*
 * Decides whether and how a hotkey becomes an order, and words orders for display. hotkey_order
 * refuses a missing symbol or a missing or stale quote first, then builds an intent from the
 * hotkey, the market and, for the close actions, the held position; a refusal comes back as text.
 * Nothing here sends an order. The remaining functions answer questions about working orders and
 * whether trading is allowed.
 */
#include "tui/order_rules.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tollvane/number_text.hpp"

namespace tollvane::cli::tui {

using text::number_text;

std::string OrderIntent::describe() const {
  // A close by position code is worded by that code alone, even though hotkey_order also fills in
  // a side and quantity.
  if (close_position_code) return fmt::format("close {} (position {})", symbol, *close_position_code);
  std::string text = fmt::format("{} {} {} {}", side, number_text(quantity), symbol, order_type);
  if (limit_price) text.append(" ").append(number_text(*limit_price));
  if (stop_price) text.append(" STOP ").append(number_text(*stop_price));
  text.append(" ").append(time_in_force);
  if (position_effect) text.append(" ").append(*position_effect);
  return text;
}

// An empty result means trading may go ahead. The connection is checked first, so a disconnected
// live account reports "not connected".
std::optional<std::string> trade_refusal(const TradeGate& gate) {
  if (!gate.connected) return "not connected";
  if (gate.account_is_live && !gate.allow_live) return "live account (set allow_live = true to trade it)";
  return std::nullopt;
}

// Finds the working orders on the side that would reduce the position: SELL for a long one, BUY
// for a short one. The pointers returned are those passed in, so they live only as long as the
// orders behind them.
std::vector<const Order*> closing_orders(const std::vector<const Order*>& working, const std::string& symbol,
                                         double held) {
  std::vector<const Order*> found;
  if (!std::isfinite(held) || held == 0.0) return found;
  const std::string closing_side = held > 0 ? "SELL" : "BUY";
  for (const Order* order : working) {
    // An order without a side compares unequal to the closing side and is skipped.
    if (order->side != closing_side) continue;
    if (order_instrument(*order) == symbol) found.push_back(order);
  }
  return found;
}

// The first leg's instrument wins over the order's own; "?" stands in when neither is set.
std::string order_instrument(const Order& order) {
  if (const OrderLeg* leg = first_leg(order); leg && leg->instrument) return *leg->instrument;
  return order.instrument.value_or("?");
}

std::string order_summary(const Order& order) {
  const OrderLeg* leg = first_leg(order);
  // Quantity and limit price follow the same preference separately, so a leg with a quantity but
  // no price still takes the order's limit.
  const std::optional<double> size = leg && leg->quantity ? leg->quantity : order.quantity;
  const std::optional<double> limit = leg && leg->price ? leg->price : order.limitPrice;
  std::string text = fmt::format("{} {} {} {} {}", order_label(order), order.side.value_or("?"),
                                 size ? number_text(std::fabs(*size)) : "?", order_instrument(order),
                                 order.type.value_or("?"));
  // A limit price of zero is left out of the text.
  if (limit && *limit != 0) text.append(" ").append(number_text(*limit));
  if (order.stopPrice) text.append(" STOP ").append(number_text(*order.stopPrice));
  return text;
}

// Rounds to cents from 1.00 up and to four decimals below: 12.346 gives 12.35, 0.12346 gives
// 0.1235.
double round_price(double price) {
  const double scale = std::fabs(price) >= 1.0 ? 100.0 : 10000.0;
  return std::round(price * scale) / scale;
}

std::expected<OrderIntent, std::string> hotkey_order(const Hotkey& hotkey, const std::string& symbol,
                                                     const MarketView& market,
                                                     const std::optional<Position>& position,
                                                     const BrokerRules& broker) {
  if (symbol.empty()) return std::unexpected("no symbol selected");
  // The quote's age is tested before the action is looked at, so even a market close is refused
  // without a fresh quote.
  if (!market.age) return std::unexpected(fmt::format("no quote for {}", symbol));
  if (*market.age > kQuoteFreshFor) {
    return std::unexpected(
        fmt::format("the quote for {} is {} s old", symbol,
                    std::chrono::duration_cast<std::chrono::seconds>(*market.age).count()));
  }

  OrderIntent order;
  order.symbol = symbol;
  switch (hotkey.action) {
    case HotkeyAction::LimitBuy:
      if (!market.ask || !std::isfinite(*market.ask) || *market.ask <= 0) {
        return std::unexpected(fmt::format("no ask for {}", symbol));
      }
      order.side = "BUY";
      order.quantity = hotkey.quantity;
      order.order_type = "LIMIT";
      // The offset raises the limit above the ask: 10.00 with an offset of 0.05 bids 10.05.
      order.limit_price = round_price(*market.ask + hotkey.price_offset);
      return order;
    case HotkeyAction::LimitSell: {
      if (!market.bid || !std::isfinite(*market.bid) || *market.bid <= 0) {
        return std::unexpected(fmt::format("no bid for {}", symbol));
      }
      const double price = round_price(*market.bid - hotkey.price_offset);
      // Tested after rounding, because a tiny positive difference can round to zero.
      if (price <= 0)
        return std::unexpected(fmt::format("bid minus offset is not a positive price for {}", symbol));
      order.side = "SELL";
      order.quantity = hotkey.quantity;
      order.order_type = "LIMIT";
      order.limit_price = price;
      return order;
    }
    case HotkeyAction::CloseHalf:
    case HotkeyAction::ClosePosition:
      break;
  }

  // A missing position or quantity counts as 0 and is refused next, so position can be
  // dereferenced further down.
  const double held = position && position->quantity ? *position->quantity : 0.0;
  if (!std::isfinite(held) || held == 0.0)
    return std::unexpected(fmt::format("no open position in {}", symbol));
  const bool long_position = held > 0;
  const double size = std::fabs(held);
  order.side = long_position ? "SELL" : "BUY";

  if (hotkey.action == HotkeyAction::ClosePosition) {
    order.quantity = size;
    // Such a broker identifies the position by its code, so the intent gets no order type or price
    // here; other brokers get a market order on the opposite side.
    if (broker.closes_by_position_code) {
      const auto& key = position->positionKey;
      if (!key || !key->positionCode)
        return std::unexpected(fmt::format("the position in {} has no code", symbol));
      order.close_position_code = *key->positionCode;
      return order;
    }
    order.order_type = "MARKET";
    return order;
  }

  // close_half: a marketable limit on the side that takes liquidity at once.
  const std::optional<double> price = long_position ? market.bid : market.ask;
  if (!price || !std::isfinite(*price) || *price <= 0) {
    return std::unexpected(fmt::format("no {} for {}", long_position ? "bid" : "ask", symbol));
  }
  // Half is rounded down to whole units, but is at least 1 and at most the holding: 5 gives 2, 1
  // gives 1, and 0.4 gives 0.4, which closes it all.
  order.quantity = std::min(size, std::max(1.0, std::floor(size / 2)));
  order.order_type = "LIMIT";
  order.limit_price = round_price(*price);
  order.position_effect = broker.closing_position_effect;
  return order;
}

}  // namespace tollvane::cli::tui
