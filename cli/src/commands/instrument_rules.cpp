/*
 * Decides whether a decimal amount is a whole multiple of a step, using integer arithmetic
 * throughout. The amount's text and the step's shortest_text pass through the same parse_decimal,
 * and place_on_grid then counts both in units of the step's finest digit and takes the remainder.
 * The resulting GridPlace carries the neighbouring multiples, which the price and quantity checks
 * turn into the suggestion in their messages. steps_of drops unusable steps beforehand, and
 * check_order_amounts runs the checks in turn and stops at the first error. Nothing is kept
 * between calls.
 */
#include "commands/instrument_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "tollvane/peer_field.hpp"

namespace tollvane::cli {
namespace {

// Counts of grid units: a price of at most a billion at a tick of a trillionth is 10^21 units,
// beyond 64 bits.
__extension__ using Units = unsigned __int128;
// The most decimal digits a Units value is allowed to hold here (10^38 < 2^128).
constexpr std::size_t kMaxUnitDigits = 36;

// A positive decimal number as digits × 10^exponent, without leading or trailing zeros in
// `digits` (empty: zero).
struct DecimalNumber {
  std::string digits;
  int exponent = 0;
};

// "189.12", "1e3", "0.000100" and the like: plain decimal text with an optional exponent.
std::optional<DecimalNumber> parse_decimal(std::string_view text) {
  // Without an exponent or a point, find gives npos and substr(0, npos) keeps the whole text, so
  // "189" needs no separate path.
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  const std::string_view power = e == std::string_view::npos ? std::string_view{} : text.substr(e + 1);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
  auto all_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  };
  // A sign fails the digit test, so negative amounts give nullopt, as does a second point, which
  // would land in `fraction`. "5." and ".5" pass, while a lone "." has no digits and fails.
  if (whole.size() + fraction.size() == 0 || !all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  int exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = power;
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !all_digits(digits)) return std::nullopt;
    for (char c : digits) {
      // Capping at each step keeps the int from overflowing however many exponent digits are
      // given.
      exponent = std::min(exponent * 10 + (c - '0'), 100'000);  // far beyond any amount allowed
    }
    if (negative) exponent = -exponent;
  }
  DecimalNumber number;
  // "0.000100" becomes digits "0000100" with exponent -6, and stripping the zeros leaves "1" with
  // exponent -4.
  number.digits = std::string(whole) + std::string(fraction);
  number.exponent = exponent - static_cast<int>(fraction.size());
  // For all zeros find_first_not_of returns npos, and the min turns that into erasing the whole
  // string, the empty form that stands for zero.
  number.digits.erase(0, std::min(number.digits.find_first_not_of('0'), number.digits.size()));
  while (!number.digits.empty() && number.digits.back() == '0') {
    number.digits.pop_back();
    ++number.exponent;
  }
  return number;
}

// The length is checked before any multiplication, so the value stays below 10^36 and cannot wrap.
// Empty digits give 0, and a negative `zeros` counts as none.
std::optional<Units> units_of_digits(std::string_view digits, int zeros) {
  if (digits.size() + static_cast<std::size_t>(std::max(zeros, 0)) > kMaxUnitDigits) return std::nullopt;
  Units value = 0;
  for (char c : digits) value = value * 10 + static_cast<Units>(c - '0');
  for (int i = 0; i < zeros; ++i) value *= 10;
  return value;
}

// `units` hundredths (scale 2) and so on, as plain decimal text without trailing zeros.
std::string units_text(Units units, int scale) {
  // The do-while writes one digit even for zero, so the text is not empty.
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(units % 10)));
    units /= 10;
  } while (units != 0);
  // Whole numbers return before the zero stripping below, which would otherwise turn "100" into
  // "1".
  if (scale <= 0) return digits;
  const auto width = static_cast<std::size_t>(scale);
  // Pads so that at least one digit stands before the point: 5 at scale 2 becomes "005" and then
  // "0.05".
  if (digits.size() <= width) digits.insert(0, width + 1 - digits.size(), '0');
  std::string text = digits.substr(0, digits.size() - width) + "." + digits.substr(digits.size() - width);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// Where a number lies on a grid of `step`: on it, or between two grid points (`below` may be 0).
struct GridPlace {
  bool on_grid = false;
  std::string below;  // empty when the grid point below is zero
  std::string above;
};

// With step 0.25 and text "10.3" the scale is 2, so the step is 25 units and the value 1030. The
// remainder is 5, which puts the neighbours at 1025 and 1050, written "10.25" and "10.5". Returns
// nullopt when either number cannot be parsed or needs too many digits.
std::optional<GridPlace> place_on_grid(std::string_view text, double step) {
  auto value = parse_decimal(text);
  // The double nearest to 0.01 is not exactly a hundredth; its shortest text gives back the
  // decimal step.
  auto grid = parse_decimal(shortest_text(step));
  // Empty grid digits mean a step of zero, which would divide by zero in the remainder below.
  if (!value || !grid || grid->digits.empty()) return std::nullopt;
  // Both counted in units of 10^-scale, the finest digit of the step.
  const int scale = std::max(0, -grid->exponent);
  auto step_units = units_of_digits(grid->digits, grid->exponent + scale);
  if (!step_units) return std::nullopt;
  const int shift = value->exponent + scale;
  std::optional<Units> value_units;
  bool beyond_scale = false;  // nonzero digits finer than the step's finest
  if (shift >= 0) {
    value_units = units_of_digits(value->digits, shift);
  } else {
    const auto cut = static_cast<std::size_t>(-static_cast<long>(shift));
    // parse_decimal stripped trailing zeros, so the last digit of a nonempty string is nonzero and
    // cutting at least one digit off always loses something. That is why this needs no look at the
    // digits themselves.
    beyond_scale = !value->digits.empty();
    value_units =
        cut >= value->digits.size()
            ? std::optional<Units>(0)
            : units_of_digits(std::string_view(value->digits).substr(0, value->digits.size() - cut), 0);
  }
  if (!value_units) return std::nullopt;
  const Units remainder = *value_units % *step_units;
  GridPlace place;
  // A remainder of zero is not enough: 189.125 at step 0.01 is cut to 18912 units, which divides
  // evenly although half a unit was lost.
  place.on_grid = !beyond_scale && remainder == 0;
  const Units below = *value_units - remainder;
  if (below != 0) place.below = units_text(below, scale);
  place.above = units_text(below + *step_units, scale);
  return place;
}

// A zero, negative or non-finite step would make place_on_grid return nullopt, and every amount
// would then be refused as uncheckable.
bool usable(const std::optional<double>& step) {
  return step && std::isfinite(*step) && *step > 0.0;
}

// Zero is not offered as a valid amount: 0.004 at a tick of 0.01 names 0.01 alone.
std::string nearest(const GridPlace& place, std::string_view one, std::string_view many) {
  if (place.below.empty()) return fmt::format("nearest valid {}: {}", one, place.above);
  return fmt::format("nearest valid {}: {} or {}", many, place.below, place.above);
}

}  // namespace

std::string shortest_text(double value) {
  return fmt::format("{}", value);  // 0.00001 comes out as 1e-05, which parse_decimal reads too
}

InstrumentSteps steps_of(const Instrument& instrument) {
  InstrumentSteps steps;
  steps.symbol = instrument.symbol.value_or("");
  if (usable(instrument.priceIncrement)) steps.tick = instrument.priceIncrement;
  // The lot size steps in also when the increment is present but unusable, such as 0.
  if (usable(instrument.quantityIncrement)) {
    steps.quantity_step = instrument.quantityIncrement;
  } else if (usable(instrument.lotSize)) {
    steps.quantity_step = instrument.lotSize;
  }
  if (usable(instrument.minimumQuantity)) steps.minimum_quantity = instrument.minimumQuantity;
  return steps;
}

std::expected<void, std::string> check_price_on_tick(std::string_view what, std::string_view text,
                                                     const InstrumentSteps& steps) {
  if (!steps.tick) return {};
  auto place = place_on_grid(text, *steps.tick);
  // An amount that cannot be placed on the grid is refused, not let through.
  if (!place)
    return std::unexpected(fmt::format("{} {} cannot be checked against the tick size {} for {}", what, text,
                                       shortest_text(*steps.tick), text::peer_field(steps.symbol)));
  if (place->on_grid) return {};
  return std::unexpected(fmt::format("{} {} is not a multiple of the tick size {} for {}; {}", what, text,
                                     shortest_text(*steps.tick), text::peer_field(steps.symbol),
                                     nearest(*place, "price", "prices")));
}

std::expected<void, std::string> check_quantity_step(std::string_view text, const InstrumentSteps& steps) {
  if (steps.quantity_step) {
    auto place = place_on_grid(text, *steps.quantity_step);
    if (!place)
      return std::unexpected(fmt::format("quantity {} cannot be checked against the quantity step {} for {}",
                                         text, shortest_text(*steps.quantity_step),
                                         text::peer_field(steps.symbol)));
    if (!place->on_grid)
      return std::unexpected(fmt::format("quantity {} is not a multiple of the quantity step {} for {}; {}",
                                         text, shortest_text(*steps.quantity_step),
                                         text::peer_field(steps.symbol),
                                         nearest(*place, "quantity", "quantities")));
  }
  if (steps.minimum_quantity) {
    // Below the minimum exactly when the quantity lies under the minimum's first grid point.
    auto place = place_on_grid(text, *steps.minimum_quantity);
    // An empty `below` means the quantity is under one whole minimum: 7 against a minimum of 10
    // fails, while 15 has 10 below it and passes. Being off this grid is no error in itself. The
    // on_grid test matters just for zero, which is not reported here.
    if (place && place->below.empty() && !place->on_grid)
      return std::unexpected(fmt::format("quantity {} is below the minimum size {} for {}", text,
                                         shortest_text(*steps.minimum_quantity),
                                         text::peer_field(steps.symbol)));
  }
  return {};
}

OrderAmounts amounts_of(const OrderTicket& ticket) {
  OrderAmounts amounts{
      .quantity = shortest_text(ticket.quantity), .limit = std::nullopt, .stop = std::nullopt};
  // An absent price stays nullopt, and check_order_amounts then skips its tick check.
  if (ticket.limit_price) amounts.limit = shortest_text(*ticket.limit_price);
  if (ticket.stop_price) amounts.stop = shortest_text(*ticket.stop_price);
  return amounts;
}

std::expected<void, std::string> check_order_amounts(const OrderAmounts& amounts,
                                                     const InstrumentSteps& steps) {
  if (auto fits = check_quantity_step(amounts.quantity, steps); !fits) return fits;
  if (amounts.limit) {
    if (auto fits = check_price_on_tick("limit", *amounts.limit, steps); !fits) return fits;
  }
  if (amounts.stop) {
    if (auto fits = check_price_on_tick("stop", *amounts.stop, steps); !fits) return fits;
  }
  return {};
}

}  // namespace tollvane::cli
