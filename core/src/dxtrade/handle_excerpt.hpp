#pragma once
// Cutting reply texts for diagnostic lines.

#include <cstddef>
#include <string>
#include <string_view>

#include "text/peer_text.hpp"

namespace tollvane::dxtrade {

// The first `max_chars` characters of a reply, counting UTF-8 characters, so a multi-byte
// character is never split; secrets masked and control characters escaped
// (text/peer_text.hpp).
inline std::string excerpt(std::string_view text, std::size_t max_chars) {
  return text::peer_excerpt(text, {max_chars, false});
}

}  // namespace tollvane::dxtrade
