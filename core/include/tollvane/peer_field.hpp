#pragma once
// Showing one text that came from a broker (a symbol, a description, a status, a rejection
// reason) in a line of a report, a table or the live screen. The broker's text may hold
// terminal control sequences, line breaks, bytes that are not UTF-8, an echoed secret or
// megabytes of text; the shown form holds none of them.

#include <cstddef>
#include <string>
#include <string_view>

namespace tollvane::text {

// At most this many characters of one field are shown; a longer one is cut and marked.
inline constexpr std::size_t kMaxFieldChars = 300;

// The field as shown: every known secret as "***"; control characters (newline and tab
// included, C1 controls too) and bytes that are not UTF-8 as "\xNN" escapes; cut after
// kMaxFieldChars characters with "… (N bytes)" appended.
std::string peer_field(std::string_view text);

// Only the escaping of peer_field, for a screen line that mixes the program's own text
// with the broker's and is cut to its width by the caller.
std::string escape_line(std::string_view text);

}  // namespace tollvane::text
