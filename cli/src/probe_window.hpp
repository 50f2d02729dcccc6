#pragma once
// The time window of the history probe: from midnight in New York of the machine's local
// calendar date up to now. The local date and UTC offset come from the C library, so the
// TZ variable (IANA names and POSIX rule strings alike) and /etc/localtime are honoured;
// New York's rules come from the system time-zone database.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace tollvane::cli {

struct HistoryWindow {
  std::int64_t from_ms = 0;   // New York midnight, milliseconds since 1970-01-01 UTC
  std::int64_t to_ms = 0;     // now, likewise
  std::string midnight_text;  // New York local time and zone abbreviation: "2026-12-14 00:00:00 EST"
  std::string now_text;  // local time, fraction when not zero, UTC offset: "2026-12-14 15:30:00.123+00:00"
};

// The window for `now`. When the machine's local date is already a day ahead of New York's
// (early morning in East Asia) the window starts after `now`; that is kept as computed.
// The error is the text the probe stops with.
std::expected<HistoryWindow, std::string> compute_history_window(std::chrono::system_clock::time_point now);

}  // namespace tollvane::cli
