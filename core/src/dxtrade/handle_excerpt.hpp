#pragma once
// Cutting a peer's text (a reply, a frame) for a diagnostic line: the one bounded quote of
// the DXtrade back end, which leaves out the cut mark of text::peer_excerpt.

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
