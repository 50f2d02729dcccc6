#pragma once
// Upper-casing of UTF-8 text with the full Unicode case mapping (one code point may become
// several: "ß" becomes "SS"), independent of any locale.

#include <string>
#include <string_view>

namespace tollvane::ibkr {

// Bytes that are not well-formed UTF-8 are copied unchanged.
std::string to_upper_full(std::string_view text);

}  // namespace tollvane::ibkr
