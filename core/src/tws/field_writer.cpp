/*
 * Builds the payload of one outgoing message as a run of NUL-terminated text fields. The
 * constructor writes the message id and each chained call appends one field, so the order of calls
 * is the order on the wire. A rejected text is remembered while later calls carry on, which lets
 * an encoder write its whole layout and look at the result of finish() alone.
 */
#include "tws/field_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "tws/errors.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws {
namespace {

// NUL must be refused because it ends a field: inside a text it would split the field and shift
// all that follow. Bytes from 0x7F up are refused too.
bool is_sendable(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x20 && byte <= 0x7E) || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Writes the shortest digits that read back as the same double, in fixed notation with at least
// one decimal (1 gives "1.0") or, for very large and small values, with an exponent. NaN and
// infinities leave first, as their text has no 'e' to split at.
std::string format_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

  // The shortest round-trip digits, from the scientific form "d.ddde±XX".
  char buffer[64];
  // The longest shortest-form double takes 24 characters, so the buffer always suffices and ec
  // needs no check.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (scientific.front() == '-') {
    sign = "-";
    scientific.remove_prefix(1);
  }
  const std::size_t e_at = scientific.find('e');
  const int exponent = std::atoi(std::string(scientific.substr(e_at + 1)).c_str());
  std::string digits;
  for (char c : scientific.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }

  // 1e16 becomes "1e+16" and 0.00001 becomes "1e-05"; the exponent has at least two digits.
  if (exponent < -4 || exponent >= 16) {
    // Appended piece by piece: GCC 12 at -O3 misreports prepending a literal to a
    // std::string ("." + text) as an overlapping copy (-Wrestrict).
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa.append(1, '.').append(digits, 1);
    return fmt::format("{}{}e{}{:02d}", sign, mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  std::string text;
  if (exponent < 0) {
    // 0.00123 has digits "123" and exponent -3, so two zeros go in between: "0.00123".
    text = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      // 1500 has digits "15" and exponent 3: padded to four integer digits it gives "1500.0".
      text = digits + std::string(integer_digits - digits.size(), '0') + ".0";
    } else {
      // 201.94 has digits "20194" and exponent 2, so the point goes after the third digit.
      text = digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
    }
  }
  return sign + text;
}

MessageWriter::MessageWriter(int message_id) {
  append(std::to_string(message_id));
}

// The NUL terminates rather than separates: the last field has one too, and an empty field is a
// lone NUL.
void MessageWriter::append(std::string_view field) {
  payload_.append(field);
  payload_.push_back('\0');
}

MessageWriter& MessageWriter::text(const char* name, std::string_view value) {
  for (char c : value) {
    if (!is_sendable(c)) {
      // Keeps the first error, so the message names the earliest bad field.
      if (!error_) {
        error_ = protocol_error(fmt::format(
            "the {} {:?} holds a character that TWS does not accept (only printable ASCII is allowed)", name,
            value));
      }
      break;
    }
  }
  append(value);
  return *this;
}

MessageWriter& MessageWriter::empty() {
  append("");
  return *this;
}

MessageWriter& MessageWriter::integer(int64_t value) {
  append(std::to_string(value));
  return *this;
}

MessageWriter& MessageWriter::boolean(bool value) {
  append(value ? "1" : "0");
  return *this;
}

MessageWriter& MessageWriter::number(double value) {
  append(format_double(value));
  return *this;
}

MessageWriter& MessageWriter::decimal(const Decimal& value) {
  append(value.text());
  return *this;
}

// Only the unset marker becomes an empty field; 0 is still sent as "0".
// FieldReader::int32_or_unset does the reverse.
MessageWriter& MessageWriter::integer_or_empty(int32_t value) {
  if (value == UNSET_INTEGER) return empty();
  return integer(value);
}

MessageWriter& MessageWriter::number_or_empty(double value) {
  if (value == UNSET_DOUBLE) return empty();
  return number(value);
}

MessageWriter& MessageWriter::optional_boolean(const std::optional<bool>& value) {
  if (!value) return empty();
  return boolean(*value);
}

// Moves the payload out, so call it once, as the last step.
Result<std::string> MessageWriter::finish() {
  if (error_) return fail(*error_);
  return std::move(payload_);
}

}  // namespace tollvane::tws
