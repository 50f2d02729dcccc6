#pragma once
// Quoting text that came from outside (a peer's reply, a frame, a gateway's message) in
// an error or diagnostic line. Such text may echo a secret, may be megabytes long and may
// hold terminal control sequences; the excerpt made here is safe to print:
//   - every known secret is replaced by "***" wherever it occurs;
//   - it is cut after a bounded number of characters, never inside a UTF-8 character;
//   - control characters other than newline and tab, and bytes that are not UTF-8, are
//     shown as "\xNN" escapes, so nothing reaches a terminal as a control sequence.
//
// The known secrets are process-wide, like a CI log's mask list: the login name and the
// password once they are read, and the session cookies and the CSRF token the platform
// hands out. Every excerpt masks all of them, whichever layer quotes the text.

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "tollvane/peer_field.hpp"  // peer_field: the same rules for one field of a report

namespace tollvane::text {

struct ExcerptOptions {
  // At most this many characters of the text are shown (a masked secret counts as one).
  std::size_t max_chars = 500;
  // When the text is cut: append "… (N bytes)" with the text's whole size.
  bool mark_cut = true;
  // Whether newline and tab stay as they are; a field shown on one line of a report or a
  // table escapes them too, so that a peer cannot start a line of its own.
  bool keep_line_breaks = true;
};

inline constexpr ExcerptOptions kNoCut{std::numeric_limits<std::size_t>::max(), false, true};

// Adds `secret` (and its JSON-escaped spelling, when that differs) to the texts every
// excerpt masks, for the rest of the process. The empty text is ignored.
void remember_secret(std::string_view secret);

// Platform-issued values (cookies, CSRF token) shorter than this are not masked: a
// session identifier is long, while short values such as a locale or a balancer node
// name would mask ordinary words in every quoted reply.
inline constexpr std::size_t kMinIssuedSecretLength = 8;

// remember_secret for a value the platform issued: only when it is at least
// kMinIssuedSecretLength bytes long.
void remember_issued_secret(std::string_view value);

// The safe excerpt of `text`: the remembered secrets and `more_secrets` masked, escaped,
// and cut according to `options`.
std::string peer_excerpt(std::string_view text, ExcerptOptions options = {},
                         std::span<const std::string_view> more_secrets = {});

// Only the terminal-safety part, for whole lines the program writes: C0 controls other
// than newline and tab, DEL, and the C1 controls (U+0080..U+009F) as "\xNN" escapes;
// everything else, invalid UTF-8 included, is left as it is.
std::string escape_controls(std::string_view text);

}  // namespace tollvane::text
