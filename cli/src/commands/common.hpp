#pragma once
// Small pieces the command groups share: aligned text tables, JSON documents and lines, local time
// text, and the event stream of a connected session with a bounded shutdown.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "command.hpp"
#include "json_output.hpp"
#include "tollvane/broker.hpp"
#include "tollvane/json_or_null.hpp"

namespace tollvane::cli {

// Columns padded to their widest cell (counted in characters, not bytes); a header row
// and a rule line of "-" first. Every cell is printed whole.
void print_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                 std::ostream& out);

// The one JSON document of a run (write_json).
void print_json(const Json& value, std::ostream& out);

// One update of a JSON Lines stream (write_json_line).
void print_json_line(const Json& value, std::ostream& out);

// A peer's text field as a report shows it (escaped, bounded); "?" when absent.
std::string shown_or_unknown(const std::optional<std::string>& value);

// "YYYY-MM-DD HH:MM:SS" in the machine's local time zone; "?" for an instant it cannot show.
std::string local_time_text(std::int64_t epoch_ms);

// Whether a broker's figure is one a report shows: finite and below kLargestShownNumber
// in magnitude (a peer can send NaN or 1e308, which would print as "nan" or 309 digits).
inline constexpr double kLargestShownNumber = 1e15;
bool is_shown_number(double value);

// A number with `decimals` decimals, or "-" when absent or not a shown number.
std::string number_text(const std::optional<double>& value, int decimals);

// A number in its shortest form ("100", "0.5"), or "-" when absent or not a shown number.
std::string plain_number_text(const std::optional<double>& value);

// An optional value as JSON (null when absent).
template <typename T>
Json json_or_null(const std::optional<T>& value) {
  return tollvane::json_or_null<Json>(value);
}

// The broker answered, but its answer did not read (a number beyond the double range, JSON
// that does not fit the record): that is no "not found".
bool is_unreadable_answer(const Error& error);

// The session's event stream, started, with what was queued before the caller's request
// dropped. The error is the line already written to standard error.
std::optional<StreamStart> start_events(BrokerSession& session);

// Ends the stream: asks the back end to disconnect, then stops the stream's threads and
// joins them (end_stream), so that none runs on past the command.
void finish_events(std::optional<StreamStart>& stream, BrokerHandle& handle);

// Steady-clock deadline helpers for the bounded waits of the commands.
using Clock = std::chrono::steady_clock;
std::chrono::milliseconds time_left(Clock::time_point deadline);

}  // namespace tollvane::cli
