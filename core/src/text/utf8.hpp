#pragma once
// UTF-8 checks for text that arrives from outside (environment, files, peers).

#include <cstddef>
#include <string_view>

namespace tollvane {

// How closely bytes must follow UTF-8.
enum class Utf8Rules {
  // Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
  Strict,
  // Only the byte structure: a lead byte C2..F4 followed by as many continuation bytes as
  // it announces. Overlong three- and four-byte forms, surrogates and values above
  // U+10FFFF pass.
  Structure,
};

// The length of the character at the start of `text`, or 0 when `text` is empty or does
// not start with a character under `rules`.
inline std::size_t utf8_char_length(std::string_view text, Utf8Rules rules = Utf8Rules::Strict) {
  if (text.empty()) return 0;
  auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  std::size_t extra = 0;
  unsigned char min_second = 0x80;
  unsigned char max_second = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) min_second = 0xA0;  // overlong
    if (lead == 0xED) max_second = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) min_second = 0x90;  // overlong
    if (lead == 0xF4) max_second = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() <= extra) return 0;
  if (rules == Utf8Rules::Structure) {
    min_second = 0x80;
    max_second = 0xBF;
  }
  auto second = static_cast<unsigned char>(text[1]);
  if (second < min_second || second > max_second) return 0;
  for (std::size_t k = 2; k <= extra; ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) return 0;
  }
  return extra + 1;
}

// True when all of `text` is UTF-8 under `rules`.
inline bool is_valid_utf8(std::string_view text, Utf8Rules rules = Utf8Rules::Strict) {
  while (!text.empty()) {
    std::size_t length = utf8_char_length(text, rules);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace tollvane
