/*
 * Converts between doubles and decimal text, with empty text standing for a value that could not
 * be converted.
 */
#include "tws/decimal.hpp"

#include <charconv>
#include <cmath>

namespace tollvane::tws {

Decimal Decimal::from_double(double value) {
  if (!std::isfinite(value)) return Decimal();
  char buffer[400];  // fixed notation of the largest double needs 309 digits
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return Decimal();
  return Decimal(std::string(buffer, end));
}

std::optional<double> Decimal::to_double() const {
  if (text_.empty()) return std::nullopt;
  double value = 0;
  const char* first = text_.data();
  const char* last = first + text_.size();
  // "+5" is parsed from the "5" on; "+-5" keeps its plus, so that it is refused instead of read as
  // -5.
  if (*first == '+' && last - first > 1 && first[1] != '-') ++first;  // from_chars takes no plus sign
  auto [end, ec] = std::from_chars(first, last, value);
  // Stopping before the end also counts as failure: "12abc" gives nothing, not 12.
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace tollvane::tws
