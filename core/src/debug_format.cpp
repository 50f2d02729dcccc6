/*
 * Builds text for diagnostic lines by appending to a fresh string. The overloads of `of` build on
 * one another: text ends up in `quoted`, doubles in `number`, and the nested map calls the flat
 * form for its inner maps. No state is kept, so calls may come in any order.
 */
#include "debug_format.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tollvane::debug_format {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and they
        // would be escaped here instead of copied unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string number(double value) {
  // NaN and infinity return early because their text has no '.' or 'e' and would gain ".0" below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  // 5.0 formats as "5" and becomes "5.0"; 1e+20 already has an 'e' and stays.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string of(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_format::quoted(*value) + ")" : "None";
}
std::string of(const std::optional<double>& value) {
  return value ? "Some(" + number(*value) + ")" : "None";
}
std::string of(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}
std::string of(const std::optional<bool>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

std::string of(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += debug_format::quoted(values[i]);
  }
  return out + "]";
}

std::string of(const std::map<std::string, std::string>& values) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) out += ", ";
    first = false;
    out += debug_format::quoted(key) + ": " + debug_format::quoted(value);
  }
  return out + "}";
}

// A present but empty map gives `Some({})`, distinct from `None`.
std::string of(const std::optional<std::map<std::string, std::string>>& values) {
  return values ? "Some(" + of(*values) + ")" : "None";
}

std::string of(const std::map<std::string, std::map<std::string, std::string>>& values) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, inner] : values) {
    if (!first) out += ", ";
    first = false;
    out += debug_format::quoted(key) + ": " + of(inner);
  }
  return out + "}";
}

}  // namespace tollvane::debug_format
