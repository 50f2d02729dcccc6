/*
 * Formats tables, times and numbers for the reports, and starts and ends a session's event stream.
 * print_table measures the cells first and prints afterwards, because a column's width depends on
 * all its rows. A time or number that cannot be shown becomes "?" or "-" instead of an error. A
 * stream from start_events is handed to finish_events, which empties the caller's optional.
 */
#include "commands/common.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "tollvane/log.hpp"
#include "tollvane/peer_field.hpp"

namespace tollvane::cli {
namespace {

// Characters of a UTF-8 text: every byte that does not continue a sequence.
std::size_t display_width(const std::string& text) {
  // Continuation bytes have the form 10xxxxxx, so "é" (C3 A9) counts as one.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void print_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths,
               std::ostream& out) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    line += cells[i];
    // Needs widths[i] to be at least the cell's width, as the subtraction is unsigned and would
    // wrap around. The last cell gets no padding, so lines do not end in blanks.
    if (i + 1 < cells.size()) line.append(widths[i] - display_width(cells[i]) + 2, ' ');
  }
  out << line << '\n';
}

}  // namespace

void print_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                 std::ostream& out) {
  std::vector<std::size_t> widths(header.size(), 0);
  for (std::size_t i = 0; i < header.size(); ++i) widths[i] = display_width(header[i]);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], display_width(row[i]));
    }
  }
  print_row(header, widths, out);
  std::size_t total = 0;
  for (std::size_t width : widths) total += width + 2;
  // The last column has no gap after it: widths 3 and 5 add up to 12, and the rule is 10 long. The
  // test keeps an empty header from wrapping below zero.
  out << std::string(total > 2 ? total - 2 : 0, '-') << '\n';
  for (const auto& row : rows) print_row(row, widths, out);
}

void print_json(const Json& value, std::ostream& out) {
  write_json(value, out);
}

void print_json_line(const Json& value, std::ostream& out) {
  write_json_line(value, out);
}

std::string shown_or_unknown(const std::optional<std::string>& value) {
  return value ? text::peer_field(*value) : "?";
}

std::string local_time_text(std::int64_t epoch_ms) {
  // Rounds down before 1970 as well: -1 ms gives second -1, where plain division would give 0.
  time_t seconds = static_cast<time_t>(epoch_ms >= 0 ? epoch_ms / 1000 : (epoch_ms - 999) / 1000);
  struct tm local {};
  if (::localtime_r(&seconds, &local) == nullptr) return "?";
  char text[32];
  // The usual text takes 19 characters and a NUL; strftime returns 0 if a longer one does not fit.
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) return "?";
  return text;
}

bool is_shown_number(double value) {
  return std::isfinite(value) && std::fabs(value) < kLargestShownNumber;
}

std::string number_text(const std::optional<double>& value, int decimals) {
  if (!value || !is_shown_number(*value)) return "-";
  return fmt::format("{:.{}f}", *value, decimals);
}

std::string plain_number_text(const std::optional<double>& value) {
  if (!value || !is_shown_number(*value)) return "-";
  return fmt::format("{}", *value);
}

std::optional<StreamStart> start_events(BrokerSession& session) {
  auto started = session.streamer->start();
  if (!started) {
    log::line("Failed to start the event stream: {}\n", started.error().to_string());
    return std::nullopt;
  }
  // What the connection queued before the command's own request belongs to the snapshot.
  while (started->events.try_recv()) {
  }
  return std::move(*started);
}

void finish_events(std::optional<StreamStart>& stream, BrokerHandle& handle) {
  // Makes a second call harmless, as the first resets the stream; the handle is then not
  // disconnected again.
  if (!stream) return;
  handle.disconnect();
  // Threads that outlast the bound are only logged; the caller gets no error.
  if (!end_stream(std::move(*stream), ReaderEnd::Join)) {
    log::debug("[cli] the event stream's threads had not ended within {} s\n",
               kStreamEndBound.count() / 1000);
  }
  stream.reset();
}

std::chrono::milliseconds time_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already passed gives zero, not a negative wait.
  return std::max(left, std::chrono::milliseconds(0));
}

bool is_unreadable_answer(const Error& error) {
  return error.kind == Error::Kind::Io || error.kind == Error::Kind::Json;
}

}  // namespace tollvane::cli
