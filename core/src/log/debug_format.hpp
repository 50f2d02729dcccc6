#pragma once
// The "debug form" of values in diagnostic lines: text in double quotes with escapes,
// optional values as Some(...) or None, lists as [a, b], maps as {k: v}, whole
// floating-point numbers with a trailing ".0".
//
// `quoted` and `of` build nothing: they return a small view of the value that fmt turns
// into its debug form only when a line is actually formatted. A debug line whose switch
// is off therefore costs no text building for its arguments:
//
//   log::debug("[state] PRICE_UPDATE bid={}\n", debug_format::of(update.bid));
//
// A view refers to its value, so it must be used within the expression that made it
// (as an argument of a formatting call); `text()` gives the form as a string.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tollvane::debug_format {

// Appends the debug form of a value to `out`.
void append_quoted(std::string& out, std::string_view text);
void append_number(std::string& out, double value);
void append(std::string& out, const std::optional<std::string>& value);
void append(std::string& out, const std::optional<double>& value);
void append(std::string& out, const std::optional<std::int64_t>& value);
void append(std::string& out, const std::optional<bool>& value);
void append(std::string& out, const std::vector<std::string>& values);
void append(std::string& out, const std::map<std::string, std::string>& values);
void append(std::string& out, const std::optional<std::map<std::string, std::string>>& values);
void append(std::string& out, const std::map<std::string, std::map<std::string, std::string>>& values);

// A text to be shown in double quotes with escapes.
class Quoted {
 public:
  explicit Quoted(std::string_view text) : text_(text) {}
  [[nodiscard]] std::string text() const {
    std::string out;
    append_quoted(out, text_);
    return out;
  }

 private:
  std::string_view text_;
};

// A value to be shown in its debug form.
template <typename T>
class Shown {
 public:
  explicit Shown(const T& value) : value_(&value) {}
  [[nodiscard]] std::string text() const {
    std::string out;
    append(out, *value_);
    return out;
  }

 private:
  const T* value_;
};

inline Quoted quoted(std::string_view text) {
  return Quoted(text);
}

// A number's debug form ("1.5", "12.0", "NaN", "inf") as a string.
std::string number(double value);

// The debug form of each kind of value a diagnostic line shows.
template <typename T>
requires requires(std::string& out, const T& value) {
  append(out, value);
}
Shown<T> of(const T& value) {
  return Shown<T>(value);
}

}  // namespace tollvane::debug_format

template <>
struct fmt::formatter<tollvane::debug_format::Quoted> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tollvane::debug_format::Quoted& shown, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(shown.text(), ctx);
  }
};

template <typename T>
struct fmt::formatter<tollvane::debug_format::Shown<T>> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tollvane::debug_format::Shown<T>& shown, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(shown.text(), ctx);
  }
};
