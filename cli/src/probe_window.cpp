#include "probe_window.hpp"

#include <time.h>

#include <cstdlib>
#include <exception>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace tollvane::cli {
namespace {

constexpr const char* kMidnightFailure = "failed to compute midnight ET";

// Sub-second digits the way a chrono duration prints them: none for a whole second,
// otherwise 3, 6 or 9 digits, the fewest that show the value exactly.
std::string fraction_text(std::int64_t nanoseconds) {
  if (nanoseconds == 0) return {};
  if (nanoseconds % 1'000'000 == 0) return fmt::format(".{:03}", nanoseconds / 1'000'000);
  if (nanoseconds % 1'000 == 0) return fmt::format(".{:06}", nanoseconds / 1'000);
  return fmt::format(".{:09}", nanoseconds);
}

// "+HH:MM" / "-HH:MM"; seconds of a historic offset are dropped.
std::string offset_text(long offset_seconds) {
  char sign = offset_seconds < 0 ? '-' : '+';
  long minutes = std::labs(offset_seconds) / 60;
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

}  // namespace

std::expected<HistoryWindow, std::string> compute_history_window(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto whole_seconds = floor<seconds>(now);
  const auto nanoseconds_part = duration_cast<nanoseconds>(now - whole_seconds).count();

  const time_t seconds_since_epoch = static_cast<time_t>(whole_seconds.time_since_epoch().count());
  struct tm local {};
  if (localtime_r(&seconds_since_epoch, &local) == nullptr) return std::unexpected(kMidnightFailure);

  HistoryWindow window;
  window.to_ms = floor<milliseconds>(now).time_since_epoch().count();
  window.now_text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}{}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                fraction_text(nanoseconds_part), offset_text(local.tm_gmtoff));

  try {
    // Today is New York's date of now, whatever the machine's own date: in a New York
    // evening another zone is already on the next day, whose midnight lies after now.
    const date::time_zone* new_york = date::locate_zone("America/New_York");
    const auto today = date::floor<date::days>(new_york->to_local(whole_seconds));
    const date::local_seconds midnight_local{today};
    // A calendar midnight that the rules skip or repeat has no single instant.
    const date::local_info info = new_york->get_info(midnight_local);
    if (info.result != date::local_info::unique) return std::unexpected(kMidnightFailure);
    const date::sys_seconds midnight{midnight_local.time_since_epoch() - info.first.offset};
    window.from_ms = duration_cast<milliseconds>(midnight.time_since_epoch()).count();
    window.midnight_text = date::format("%F %T %Z", date::make_zoned(new_york, midnight));
  } catch (const std::exception&) {
    // No time-zone database, or no New York in it.
    return std::unexpected(kMidnightFailure);
  }
  return window;
}

}  // namespace tollvane::cli
