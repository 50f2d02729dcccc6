#pragma once
// The text rules of HTTP header lines, for every place that builds or reads one: the HTTP
// client, the WebSocket upgrade and the DXtrade session's header sets and cookies.

#include <optional>
#include <string_view>
#include <utility>

namespace tollvane::net {

// What surrounds a header name or value on the wire: spaces, tabs and the line end.
inline constexpr std::string_view kHeaderSpace = " \t\r\n";

// `text` without the leading and trailing characters of `space`.
std::string_view trim(std::string_view text, std::string_view space = kHeaderSpace);

// Equal without regard to ASCII case, as header names and tokens compare.
bool iequals(std::string_view a, std::string_view b);

// False when `text` holds CR or LF, which would split a header line (and inject a second
// header), or NUL, which would cut it.
bool is_safe_header_text(std::string_view text);

// A "Name: value" line split at its first colon, both sides trimmed; nullopt for a line
// without a colon.
std::optional<std::pair<std::string_view, std::string_view>> split_header_line(std::string_view line);

}  // namespace tollvane::net
