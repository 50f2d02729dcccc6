#pragma once
// The backslash escapes that JSON strings and the debug log's quoted texts share.

#include <string>

namespace tollvane::text {

// Appends the escape of a quote, a backslash, a newline, a carriage return or a tab and says
// true; any other character is left to the caller (each form spells the remaining control
// characters its own way) and the answer is false.
inline bool append_common_escape(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

}  // namespace tollvane::text
