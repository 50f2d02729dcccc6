#include "tws/field_reader.hpp"

#include <charconv>
#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

#include "tws/errors.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws {
namespace {

// The plain decimals most fields carry ("0", "-3", "201.94"), when they read exactly: at most
// 15 significant digits make an integer below 2^53, and dividing it by a power of ten up to
// 10^22 (also exact) rounds once, correctly, like from_chars. Nothing for other texts.
std::optional<double> parse_plain_decimal(std::string_view text) {
  static constexpr double POWERS_OF_TEN[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int fraction_digits = 0;
  bool in_fraction = false;
  bool digit_before_point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (++digits > 15) return std::nullopt;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      if (in_fraction) {
        ++fraction_digits;
      } else {
        digit_before_point = true;
      }
    } else if (c == '.' && !in_fraction && digit_before_point) {
      in_fraction = true;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || (in_fraction && fraction_digits == 0)) return std::nullopt;
  const double value = static_cast<double>(mantissa) / POWERS_OF_TEN[fraction_digits];
  return negative ? -value : value;
}

// A short run of digits with an optional "-" (at most nine digits cannot overflow an
// int32_t); nothing for other texts.
std::optional<int32_t> parse_short_integer(std::string_view text) {
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t digits = text.size() - i;
  if (digits == 0 || digits > 9) return std::nullopt;
  int32_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return text[0] == '-' ? -value : value;
}

template <typename Number>
std::optional<Number> parse_whole(std::string_view text) {
  if constexpr (std::is_same_v<Number, int32_t>) {
    // Most integer fields are short; std::from_chars keeps the long and odd ones.
    if (auto value = parse_short_integer(text)) return value;
  }
  if constexpr (std::is_same_v<Number, double>) {
    // std::from_chars for double goes through strtod here; take the common texts first.
    if (text == UNSET_DOUBLE_TEXT) return UNSET_DOUBLE;
    if (auto plain = parse_plain_decimal(text)) return plain;
  }
  Number value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_unset_decimal_text(std::string_view text) {
  if (text.empty() || text == "2147483647" || text == "9223372036854775807" ||
      text == "-9223372036854775808") {
    return true;
  }
  auto value = parse_whole<double>(text);
  return value && *value == UNSET_DOUBLE;
}

void FieldReader::set_error(Error error) {
  error_ = std::move(error);
  end_ = 0;  // every later read gives its default
}

void FieldReader::ran_out(const char* name) {
  if (error_) return;
  set_error(protocol_error(
      fmt::format("malformed {} message: it ends before field {} ({})", message_name_, next_, name)));
}

void FieldReader::fail_kind(const char* name, std::string_view text, const char* expected) {
  // A field can hold anything; show a bounded, escaped excerpt.
  constexpr std::size_t kShown = 40;
  const std::string_view shown = text.substr(0, kShown);
  set_error(protocol_error(fmt::format("malformed {} message: field {} ({}) is {:?}{}, not {}", message_name_,
                                       next_ - 1, name, shown, text.size() > kShown ? "..." : "", expected)));
}

void FieldReader::fail_field(const char* name, std::string_view why) {
  if (error_) return;
  set_error(protocol_error(
      fmt::format("malformed {} message: field {} ({}) {}", message_name_, next_ - 1, name, why)));
}

std::string FieldReader::string(const char* name) {
  const std::string_view* text = take(name);
  // Many fields are empty: those need no copy at all.
  return text && !text->empty() ? std::string(*text) : std::string();
}

int32_t FieldReader::long_int32(const char* name, std::string_view text) {
  if (auto value = parse_whole<int32_t>(text)) return *value;
  fail_kind(name, text, "a 32-bit integer");
  return 0;
}

double FieldReader::to_double(const char* name, std::string_view text, const char* expected) {
  if (auto value = parse_whole<double>(text)) return *value;
  fail_kind(name, text, expected);
  return 0;
}

bool FieldReader::other_boolean(const char* name, std::string_view text) {
  if (auto value = parse_whole<int32_t>(text)) return *value != 0;
  fail_kind(name, text, "0 or 1");
  return false;
}

int64_t FieldReader::int64(const char* name) {
  const std::string_view* text = take(name);
  if (!text || text->empty()) return 0;
  if (auto value = parse_whole<int64_t>(*text)) return *value;
  fail_kind(name, *text, "a 64-bit integer");
  return 0;
}

Decimal FieldReader::decimal(const char* name) {
  const std::string_view* text = take(name);
  if (!text) return Decimal();
  // The checks of is_unset_decimal_text, with the number parsed once.
  if (text->empty() || *text == "2147483647" || *text == "9223372036854775807" ||
      *text == "-9223372036854775808") {
    return Decimal();
  }
  auto value = parse_whole<double>(*text);
  if (!value) {
    fail_kind(name, *text, "a decimal number");
    return Decimal();
  }
  if (*value == UNSET_DOUBLE) return Decimal();
  return Decimal(std::string(*text));
}

int32_t FieldReader::count(const char* name, std::size_t min_fields_per_item) {
  const int32_t value = int32(name);
  if (!ok()) return 0;
  if (value < 0) {
    fail_field(name, fmt::format("is a negative count ({})", value));
    return 0;
  }
  if (static_cast<std::size_t>(value) * min_fields_per_item > remaining()) {
    fail_field(name, fmt::format("announces {} entries, but only {} fields are left", value, remaining()));
    return 0;
  }
  return value;
}

Result<void> FieldReader::status() const {
  if (error_) return fail(*error_);
  return {};
}

}  // namespace tollvane::tws
