#pragma once
// Typed, bounds-checked reading of the fields of one incoming message.
//
// The reader keeps the first error and from then on hands out default values, so a
// decoder reads a whole layout straight through and checks `status()` once at the end;
// no read ever goes past the last field. Texts name the message, the field's position
// (the message id is field 0) and the field's protocol name.
//
// A message has up to a few hundred fields and most of them are short ("", "0", "SMART"),
// so the common cases are decided inline here and only the rare ones (long numbers,
// malformed text, the end of the message) call out of line.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tollvane/error.hpp"
#include "tws/decimal.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws {

// TWS's spelling of its "unset" double (the largest finite double), which fills most of the
// numbers of an order nobody has asked a preview for.
inline constexpr std::string_view UNSET_DOUBLE_TEXT = "1.7976931348623157E308";

// Sets `out` to `text`. Most fields fit a string's inline buffer, and for those the bytes
// are moved with a few fixed-size loads and stores instead of a call of memcpy.
inline void copy_text(std::string_view text, std::string& out) {
  constexpr std::size_t kInline = 15;  // what every std::string holds without allocating
  const std::size_t n = text.size();
  if (n > kInline) {
    out.assign(text.data(), n);
    return;
  }
  out.resize_and_overwrite(n, [&text](char* to, std::size_t size) {
    const char* from = text.data();
    if (size >= 8) {
      // Two overlapping eight-byte moves cover 8..15 bytes.
      std::uint64_t head;
      std::uint64_t tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + size - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + size - 8, &tail, 8);
    } else if (size >= 4) {
      std::uint32_t head;
      std::uint32_t tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + size - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + size - 4, &tail, 4);
    } else {
      for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
    }
    return size;
  });
}

class FieldReader {
 public:
  // Starts after the message id (field 0).
  FieldReader(std::span<const std::string_view> fields, const char* message_name)
      : fields_(fields), message_name_(message_name), end_(fields.size()) {}

  std::string string(const char* name);
  // The same written into `out` (a member of the record being decoded), without a
  // temporary; on an error `out` is left as it was.
  void string(const char* name, std::string& out) {
    const std::string_view* text = take(name);
    if (text == nullptr) return;
    if (text->empty()) {
      out.clear();  // about half of all fields: no copy to make
      return;
    }
    copy_text(*text, out);
  }
  // Integers and doubles: an empty field reads as 0 ...
  int32_t int32(const char* name) {
    const std::string_view* text = take(name);
    if (text == nullptr || text->empty()) return 0;
    return to_int32(name, *text);
  }
  int64_t int64(const char* name);
  double float64(const char* name) {
    const std::string_view* text = take(name);
    if (text == nullptr || text->empty()) return 0;
    return to_double(name, *text, "a number");
  }
  // ... or, for the fields TWS leaves empty when they have no value, as the unset marker.
  int32_t int32_or_unset(const char* name) {
    const std::string_view* text = take(name);
    if (text == nullptr) return 0;
    if (text->empty()) return UNSET_INTEGER;
    return to_int32(name, *text);
  }
  double float64_or_unset(const char* name) {
    const std::string_view* text = take(name);
    if (text == nullptr) return 0;
    if (text->empty() || *text == UNSET_DOUBLE_TEXT) return UNSET_DOUBLE;
    return to_double(name, *text, "a number");
  }
  // "0"/"1" (any other integer counts as true); empty is false
  bool boolean(const char* name) {
    const std::string_view* text = take(name);
    if (text == nullptr || text->empty()) return false;
    if (text->size() == 1 && ((*text)[0] == '0' || (*text)[0] == '1')) return (*text)[0] == '1';
    return other_boolean(name, *text);
  }
  Decimal decimal(const char* name);
  void skip(const char* name) { take(name); }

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
  // The next field's text, or null (and the error recorded) when the message has ended or
  // has already failed. `end_` drops to 0 at the first error, so one comparison covers both.
  const std::string_view* take(const char* name) {
    if (next_ < end_) [[likely]]
      return &fields_[next_++];
    ran_out(name);
    return nullptr;
  }
  void ran_out(const char* name);
  // A non-empty text as a number, or 0 and the error recorded.
  int32_t to_int32(const char* name, std::string_view text) {
    // Up to ten digits fit an int64_t, so the range is checked once at the end; longer and
    // odd texts take the exact slow path, which also words the error.
    const bool negative = text[0] == '-';
    const std::size_t digits = text.size() - (negative ? 1 : 0);
    if (digits == 0 || digits > 10) return long_int32(name, text);
    int64_t value = 0;
    for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) {
      const auto digit = static_cast<unsigned>(text[i] - '0');
      if (digit > 9) return long_int32(name, text);
      value = value * 10 + digit;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return long_int32(name, text);
    return static_cast<int32_t>(value);
  }
  int32_t long_int32(const char* name, std::string_view text);
  double to_double(const char* name, std::string_view text, const char* expected);
  bool other_boolean(const char* name, std::string_view text);
  void fail_kind(const char* name, std::string_view text, const char* expected);
  void set_error(Error error);

  std::span<const std::string_view> fields_;
  const char* message_name_;
  std::size_t next_ = 1;
  std::size_t end_;
  std::optional<Error> error_;
};

// Whether a decimal field's text is one of TWS's spellings of "no quantity".
bool is_unset_decimal_text(std::string_view text);

}  // namespace tollvane::tws
