#pragma once
// Diagnostic lines on standard error. Every line starts with its bracketed source tag
// ("[state]", "[ws]", ...). Debug lines appear only when TOLLVANE_DEBUG is set; the
// variable is read once per process, on first use.

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace tollvane::log {

// Whether TOLLVANE_DEBUG is set to valid UTF-8 text (read once, then cached).
bool debug_enabled();

// Writes `text` to standard error as one unbuffered write, so lines from several
// threads never interleave within a line. The caller supplies the trailing newline.
// Control characters other than newline and tab are written as "\xNN" escapes.
void write_stderr(std::string_view text);

// Where diagnostic lines go instead of standard error while one is set: a terminal screen
// that owns the terminal, or a test. Called from any thread, one whole line per call; an
// empty function puts standard error back.
using Sink = std::function<void(std::string_view)>;
void set_sink(Sink sink);

template <typename... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  write_stderr(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  if (debug_enabled()) write_stderr(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tollvane::log
