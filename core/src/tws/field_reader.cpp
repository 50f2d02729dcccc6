#include "tws/field_reader.hpp"

#include <charconv>

#include <fmt/format.h>

#include "tws/protocol_constants.hpp"

namespace tollvane::tws {
namespace {

template <typename Number>
std::optional<Number> parse_whole(std::string_view text) {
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

FieldReader::FieldReader(std::span<const std::string_view> fields, const char* message_name)
    : fields_(fields), message_name_(message_name) {}

std::optional<std::string_view> FieldReader::take(const char* name) {
  if (error_) return std::nullopt;
  if (next_ >= fields_.size()) {
    error_ = Error::config(
        fmt::format("malformed {} message: it ends before field {} ({})", message_name_, next_, name));
    return std::nullopt;
  }
  return fields_[next_++];
}

void FieldReader::fail_kind(const char* name, std::string_view text, const char* expected) {
  // A field can hold anything; show a bounded, escaped excerpt.
  constexpr std::size_t kShown = 40;
  const std::string_view shown = text.substr(0, kShown);
  error_ = Error::config(fmt::format("malformed {} message: field {} ({}) is {:?}{}, not {}", message_name_,
                                     next_ - 1, name, shown, text.size() > kShown ? "..." : "", expected));
}

void FieldReader::fail_field(const char* name, std::string_view why) {
  if (error_) return;
  error_ = Error::config(
      fmt::format("malformed {} message: field {} ({}) {}", message_name_, next_ - 1, name, why));
}

std::string FieldReader::string(const char* name) {
  auto text = take(name);
  return text ? std::string(*text) : std::string();
}

void FieldReader::skip(const char* name) {
  take(name);
}

int32_t FieldReader::int32(const char* name) {
  auto text = take(name);
  if (!text || text->empty()) return 0;
  if (auto value = parse_whole<int32_t>(*text)) return *value;
  fail_kind(name, *text, "a 32-bit integer");
  return 0;
}

int32_t FieldReader::int32_or_unset(const char* name) {
  auto text = take(name);
  if (!text) return 0;
  if (text->empty()) return UNSET_INTEGER;
  if (auto value = parse_whole<int32_t>(*text)) return *value;
  fail_kind(name, *text, "a 32-bit integer");
  return 0;
}

int64_t FieldReader::int64(const char* name) {
  auto text = take(name);
  if (!text || text->empty()) return 0;
  if (auto value = parse_whole<int64_t>(*text)) return *value;
  fail_kind(name, *text, "a 64-bit integer");
  return 0;
}

double FieldReader::float64(const char* name) {
  auto text = take(name);
  if (!text || text->empty()) return 0;
  if (auto value = parse_whole<double>(*text)) return *value;
  fail_kind(name, *text, "a number");
  return 0;
}

double FieldReader::float64_or_unset(const char* name) {
  auto text = take(name);
  if (!text) return 0;
  if (text->empty()) return UNSET_DOUBLE;
  if (auto value = parse_whole<double>(*text)) return *value;
  fail_kind(name, *text, "a number");
  return 0;
}

bool FieldReader::boolean(const char* name) {
  auto text = take(name);
  if (!text || text->empty()) return false;
  if (auto value = parse_whole<int32_t>(*text)) return *value != 0;
  fail_kind(name, *text, "0 or 1");
  return false;
}

Decimal FieldReader::decimal(const char* name) {
  auto text = take(name);
  if (!text || is_unset_decimal_text(*text)) return Decimal();
  if (parse_whole<double>(*text)) return Decimal(std::string(*text));
  fail_kind(name, *text, "a decimal number");
  return Decimal();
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
