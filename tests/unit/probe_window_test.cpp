// The history probe's window: New York midnight of New York's date of now, up to now,
// under a table of TZ settings (IANA names and a POSIX rule string).

#include "probe_window.hpp"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scoped_env.hpp"

namespace tollvane::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

using test::ScopedTz;

system_clock::time_point at_ms(std::int64_t ms) {
  return system_clock::time_point(milliseconds(ms));
}

struct WindowCase {
  const char* tz;
  std::int64_t now_ms;
  std::int64_t from_ms;
  const char* midnight_text;
  const char* now_text;
};

TEST(HistoryWindow, StartsAtNewYorkMidnightOfNewYorksDate) {
  // 2026-12-14T15:30:00.123Z unless noted.
  const WindowCase cases[] = {
      {"UTC", 1797262200123, 1797224400000, "2026-12-14 00:00:00 EST", "2026-12-14 15:30:00.123+00:00"},
      // Early morning in Tokyo: the local date is already the 15th, New York's is still the 14th.
      {"Asia/Tokyo", 1797262200123, 1797224400000, "2026-12-14 00:00:00 EST",
       "2026-12-15 00:30:00.123+09:00"},
      // A New York evening: 2026-12-18T01:51:35.203Z is the 17th there (the window never
      // starts after its end).
      {"UTC", 1797558695203, 1797483600000, "2026-12-17 00:00:00 EST", "2026-12-18 01:51:35.203+00:00"},
      {"Asia/Kolkata", 1797262200123, 1797224400000, "2026-12-14 00:00:00 EST",
       "2026-12-14 21:00:00.123+05:30"},
      {"America/Los_Angeles", 1797262200123, 1797224400000, "2026-12-14 00:00:00 EST",
       "2026-12-14 07:30:00.123-08:00"},
      {"Pacific/Chatham", 1797262200123, 1797224400000, "2026-12-14 00:00:00 EST",
       "2026-12-15 05:15:00.123+13:45"},
      {"America/St_Johns", 1797262200123, 1797224400000, "2026-12-14 00:00:00 EST",
       "2026-12-14 12:00:00.123-03:30"},
      // A POSIX rule string, which the time-zone database itself cannot name.
      {"EST5EDT,M3.2.0,M11.1.0", 1797262200123, 1797224400000, "2026-12-14 00:00:00 EST",
       "2026-12-14 10:30:00.123-05:00"},
      // Summer: 2026-07-01T03:00:00Z is still June 30th in New York.
      {"America/New_York", 1782874800000, 1782792000000, "2026-06-30 00:00:00 EDT",
       "2026-06-30 23:00:00-04:00"},
      // The day the clocks go forward: midnight is still standard time.
      {"America/New_York", 1772971200000, 1772946000000, "2026-03-08 00:00:00 EST",
       "2026-03-08 08:00:00-04:00"},
      // Berlin is back on winter time while New York's midnight of that day was still summer time.
      {"Europe/Berlin", 1793509200000, 1793505600000, "2026-11-01 00:00:00 EDT", "2026-11-01 06:00:00+01:00"},
  };
  for (const WindowCase& c : cases) {
    ScopedTz tz(c.tz);
    auto window = compute_history_window(at_ms(c.now_ms));
    ASSERT_TRUE(window) << c.tz << ": " << window.error();
    EXPECT_EQ(window->from_ms, c.from_ms) << c.tz;
    EXPECT_EQ(window->to_ms, c.now_ms) << c.tz;
    EXPECT_EQ(window->midnight_text, c.midnight_text) << c.tz;
    EXPECT_EQ(window->now_text, c.now_text) << c.tz;
  }
}

TEST(HistoryWindow, FractionOfTheSecondIsShownOnlyWhenNotZeroWithThreeSixOrNineDigits) {
  ScopedTz tz("UTC");
  const auto second = system_clock::time_point(milliseconds(1797262200000));
  const struct {
    nanoseconds extra;
    const char* now_text;
    std::int64_t to_ms;
  } cases[] = {
      {nanoseconds(0), "2026-12-14 15:30:00+00:00", 1797262200000},
      {nanoseconds(500'000'000), "2026-12-14 15:30:00.500+00:00", 1797262200500},
      {nanoseconds(1'000), "2026-12-14 15:30:00.000001+00:00", 1797262200000},
      {nanoseconds(999'999'999), "2026-12-14 15:30:00.999999999+00:00", 1797262200999},
  };
  for (const auto& c : cases) {
    auto window =
        compute_history_window(second + std::chrono::duration_cast<system_clock::duration>(c.extra));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->now_text, c.now_text);
    EXPECT_EQ(window->to_ms, c.to_ms) << "milliseconds are cut, not rounded";
  }
}

}  // namespace
}  // namespace tollvane::cli
