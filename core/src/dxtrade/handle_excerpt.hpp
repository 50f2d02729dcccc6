#pragma once
// Cutting reply texts for diagnostic lines.

#include <cstddef>
#include <string_view>

namespace tollvane::dxtrade {

// The first `max_chars` characters of `text`, counting UTF-8 characters (a byte that is
// not a continuation byte starts one), so a multi-byte character is never split.
inline std::string_view excerpt(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == max_chars) return text.substr(0, i);
  }
  return text;
}

}  // namespace tollvane::dxtrade
