#pragma once
// How an order's numbers fit the instrument it trades: a limit or stop price must lie on the
// instrument's tick grid, and a quantity must be a whole number of the instrument's quantity
// steps (no fractions of a share where the instrument trades whole shares). The checks work
// on decimal text, never on binary fractions, so that no off-grid number can pass as "close
// enough". No broker traffic: callers look the instrument up once and pass it in.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tollvane/broker.hpp"
#include "tollvane/types.hpp"

namespace tollvane::cli {

// What the checks need of an instrument; a step that is absent (or not positive) is not checked.
struct InstrumentSteps {
  std::string symbol;
  std::optional<double> tick;           // the price grid (DXtrade priceIncrement, IB minTick)
  std::optional<double> quantity_step;  // the quantity grid (DXtrade quantityIncrement, IB sizeIncrement)
  std::optional<double> minimum_quantity;
};

// DXtrade gives the quantity step as quantityIncrement, or failing that its lot size; IB's
// contract details give sizeIncrement and minSize (read into quantityIncrement and
// minimumQuantity), or whole shares for stocks.
InstrumentSteps steps_of(const Instrument& instrument);

// `what` names the price in the message ("limit", "stop"); `text` is the price as typed (or
// the shortest text of the value that will be sent). The error reads, e.g.: "limit
// 189.123456789 is not a multiple of the tick size 0.01 for AAPL; nearest valid prices: 189.12
// or 189.13".
std::expected<void, std::string> check_price_on_tick(std::string_view what, std::string_view text,
                                                     const InstrumentSteps& steps);

// The quantity as typed (or the shortest text of the value that will be sent), against the
// quantity step and the minimum size.
std::expected<void, std::string> check_quantity_step(std::string_view text, const InstrumentSteps& steps);

// An order's amounts as decimal text: as typed on the command line, or amounts_of a ticket.
struct OrderAmounts {
  std::string quantity;
  std::optional<std::string> limit;
  std::optional<std::string> stop;
};
OrderAmounts amounts_of(const OrderTicket& ticket);

// Every amount of an order against the instrument: the quantity, then the limit and stop
// prices. The first misfit is the error.
std::expected<void, std::string> check_order_amounts(const OrderAmounts& amounts,
                                                     const InstrumentSteps& steps);

// The shortest decimal text that reads back as `value` ("0.01", "189.12"): what a check of a
// number that has no typed text looks at, and the text the platform gets.
std::string shortest_text(double value);

}  // namespace tollvane::cli
