/*
 * Upper-cases UTF-8 in one pass: each sequence is decoded to a code point, looked up by binary
 * search in a constant table, and its mapping is encoded back. Code points without an entry are
 * encoded again as they were, while undecodable bytes bypass the table. Nothing is kept between
 * calls.
 */
#include "ibkr/unicode_upper.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace tollvane::ibkr {
namespace {

struct UpperMapping {
  char32_t from;
  std::array<char32_t, 3> to;  // unused places are 0
};

// Entries must stay in ascending order of `from`, or the binary search in to_upper_full misses
// mappings.
constexpr UpperMapping kUpperMappings[] = {
#include "ibkr/upper_case_table.inc"
};

// Decodes one well-formed UTF-8 sequence at `text[i]`; the number of bytes used, 0 when
// the bytes there are not one.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Needs i < text.size(), or the subtraction wraps; a sequence cut off by the end of the text is
  // refused here.
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 9F gives 3, then (3 << 6) | 0x1F = 0xDF.
    value = (value << 6) | (byte(k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 yields 0, below 0x80), surrogates and values past the Unicode
  // range.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

// Does not validate `cp`; the caller must pass a real code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string to_upper_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) {
      // Skips one byte only, so in E2 41 the 41 is still decoded and mapped.
      out.push_back(text[i]);
      ++i;
      continue;
    }
    i += length;
    const auto* found = std::lower_bound(std::begin(kUpperMappings), std::end(kUpperMappings), cp,
                                         [](const UpperMapping& m, char32_t key) { return m.from < key; });
    if (found == std::end(kUpperMappings) || found->from != cp) {
      append_utf8(out, cp);
      continue;
    }
    for (char32_t mapped : found->to) {
      if (mapped != 0) append_utf8(out, mapped);
    }
  }
  return out;
}

}  // namespace tollvane::ibkr
