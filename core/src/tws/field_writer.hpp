#pragma once
// Building outgoing text messages field by field, spelled the way IB's own encoder spells
// them: integers in decimal, booleans as 1/0, doubles as the shortest text that reads back
// exactly ("150.25", "0.30000000000000004", "1.7976931348623157e+308"), and, for the fields
// TWS reads "with unset", the unset marker as an empty field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tollvane/error.hpp"
#include "tws/decimal.hpp"

namespace tollvane::tws {

class MessageWriter {
 public:
  explicit MessageWriter(int message_id);

  // A text field. TWS takes printable ASCII (plus tab, line feed, carriage return) only;
  // anything else (a NUL above all, which would split the field) fails the message at
  // finish(), with `name` in the error text.
  MessageWriter& text(const char* name, std::string_view value);
  MessageWriter& empty();
  MessageWriter& integer(int64_t value);
  MessageWriter& boolean(bool value);
  MessageWriter& number(double value);
  MessageWriter& decimal(const Decimal& value);
  // UNSET_INTEGER / UNSET_DOUBLE become an empty field; +infinity is "Infinity".
  MessageWriter& integer_or_empty(int32_t value);
  MessageWriter& number_or_empty(double value);
  // Nothing becomes an empty field.
  MessageWriter& optional_boolean(const std::optional<bool>& value);

  // The payload (fields, each with its NUL), or the first refusal. Ends the writer.
  Result<std::string> finish();

 private:
  void append(std::string_view field);

  std::string payload_;
  std::optional<Error> error_;
};

// IB's spelling of a double: shortest round-trip digits, fixed notation for decimal
// exponents -4..15 (with ".0" for whole numbers), scientific ("1e-05", "1e+16") outside,
// "Infinity" for +infinity.
std::string format_double(double value);

}  // namespace tollvane::tws
