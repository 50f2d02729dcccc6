#pragma once
// Typed, bounds-checked reading of the fields of one incoming message.
//
// The reader keeps the first error and from then on hands out default values, so a
// decoder reads a whole layout straight through and checks `status()` once at the end;
// no read ever goes past the last field. Texts name the message, the field's position
// (the message id is field 0) and the field's protocol name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tollvane/error.hpp"
#include "tws/decimal.hpp"

namespace tollvane::tws {

class FieldReader {
 public:
  // Starts after the message id (field 0).
  FieldReader(std::span<const std::string_view> fields, const char* message_name);

  std::string string(const char* name);
  // Integers and doubles: an empty field reads as 0 ...
  int32_t int32(const char* name);
  int64_t int64(const char* name);
  double float64(const char* name);
  // ... or, for the fields TWS leaves empty when they have no value, as the unset marker.
  int32_t int32_or_unset(const char* name);
  double float64_or_unset(const char* name);
  bool boolean(const char* name);  // "0"/"1" (any other integer counts as true); empty is false
  Decimal decimal(const char* name);
  void skip(const char* name);

  // The length of a list whose items take at least `min_fields_per_item` fields each:
  // a negative count, or one that cannot fit into the fields left, is an error.
  int32_t count(const char* name, std::size_t min_fields_per_item);

  // Fails the message with a text of the decoder's own (a value outside its domain).
  void fail_field(const char* name, std::string_view why);

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  [[nodiscard]] std::size_t remaining() const { return ok() ? fields_.size() - next_ : 0; }
  // The first error, if any.
  [[nodiscard]] Result<void> status() const;

 private:
  // The next field's text, or nothing (and the error recorded) when the message has ended.
  std::optional<std::string_view> take(const char* name);
  void fail_kind(const char* name, std::string_view text, const char* expected);

  std::span<const std::string_view> fields_;
  const char* message_name_;
  std::size_t next_ = 1;
  std::optional<Error> error_;
};

// Whether a decimal field's text is one of TWS's spellings of "no quantity".
bool is_unset_decimal_text(std::string_view text);

}  // namespace tollvane::tws
