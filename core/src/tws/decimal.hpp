#pragma once
// A quantity as TWS carries it: decimal text. Kept as text so that no digit is lost between
// the gateway and the caller; an empty text means "unset" (TWS has several spellings for an
// unset quantity, all mapped to this one).

#include <optional>
#include <string>

namespace tollvane::tws {

class Decimal {
 public:
  Decimal() = default;  // unset
  explicit Decimal(std::string text) : text_(std::move(text)) {}

  // Plain decimal text without an exponent, the shortest that reads back as `value`
  // ("100", "3.5", "0.0001"); not-a-number and infinities give an unset quantity.
  static Decimal from_double(double value);

  [[nodiscard]] bool is_set() const { return !text_.empty(); }
  [[nodiscard]] const std::string& text() const { return text_; }
  // The number, or nothing when unset or when the text is not a number.
  [[nodiscard]] std::optional<double> to_double() const;

  bool operator==(const Decimal&) const = default;

 private:
  std::string text_;
};

}  // namespace tollvane::tws
