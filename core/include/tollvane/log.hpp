#pragma once
// Diagnostic lines on standard error. Every line starts with its bracketed source tag
// ("[state]", "[ws]", ...). Debug lines appear only when TOLLVANE_DEBUG is set; the
// variable is read once per process, on first use. Progress lines (what the program is
// doing: connecting, threads ending, events passed over) are left out in quiet mode;
// errors, warnings and what a command reports on standard error always appear.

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

// Where progress lines go instead while one is set (a screen keeps them out of its event
// log and in its debug log file); without one they take the way of the other lines.
void set_progress_sink(Sink sink);

// Quiet mode (the command line's -q/--quiet): progress lines are dropped unless a progress
// sink takes them.
void set_quiet(bool quiet);
bool quiet();

// Writes a progress line: to the progress sink when one is set, nowhere in quiet mode,
// otherwise as write_stderr does.
void write_progress(std::string_view text);

template <typename... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  write_stderr(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void progress(fmt::format_string<Args...> format, Args&&... args) {
  write_progress(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  if (debug_enabled()) write_stderr(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tollvane::log
