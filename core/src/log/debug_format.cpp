/*
 * Turns values into the text shown in diagnostic lines, by appending to a string the caller owns.
 * The overloads for optionals, lists and maps write their own brackets or Some(...) and hand
 * strings to append_quoted and doubles to append_number, so escaping and number style are decided
 * in one place each. Nothing is cleared first, which is what lets the overloads nest.
 */
#include "log/debug_format.hpp"

#include <cmath>
#include <iterator>

#include "text/common_escape.hpp"

namespace tollvane::debug_format {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (text::append_common_escape(out, c)) continue;
    if (static_cast<unsigned char>(c) < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  // Only the text added from here on is searched. The "Some(" written by the optional overload
  // holds an 'e', so a search of all of `out` would leave 12.0 as Some(12) instead of Some(12.0).
  // NaN and the infinities have returned by now, or they would gain ".0" too.
  const std::size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", value);
  if (std::string_view(out).substr(start).find_first_of(".eE") == std::string_view::npos) out += ".0";
}

std::string number(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

void append(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_quoted(out, *value);
  out += ')';
}

void append(std::string& out, const std::optional<double>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_number(out, *value);
  out += ')';
}

void append(std::string& out, const std::optional<std::int64_t>& value) {
  if (!value) {
    out += "None";
    return;
  }
  fmt::format_to(std::back_inserter(out), "Some({})", *value);
}

void append(std::string& out, const std::optional<bool>& value) {
  if (!value) {
    out += "None";
    return;
  }
  fmt::format_to(std::back_inserter(out), "Some({})", *value);
}

void append(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, values[i]);
  }
  out += ']';
}

void append(std::string& out, const std::map<std::string, std::string>& values) {
  out += '{';
  bool first = true;
  // A std::map is walked in key order, so equal maps give equal text.
  for (const auto& [key, value] : values) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
    out += ": ";
    append_quoted(out, value);
  }
  out += '}';
}

void append(std::string& out, const std::optional<std::map<std::string, std::string>>& values) {
  if (!values) {
    out += "None";
    return;
  }
  out += "Some(";
  append(out, *values);
  out += ')';
}

void append(std::string& out, const std::map<std::string, std::map<std::string, std::string>>& values) {
  out += '{';
  bool first = true;
  for (const auto& [key, inner] : values) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
    out += ": ";
    append(out, inner);
  }
  out += '}';
}

}  // namespace tollvane::debug_format
