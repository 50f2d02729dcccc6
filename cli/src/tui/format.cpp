/*
 * Turns numbers, ages and times into short texts for the screen. The three amount functions share
 * one test that replaces an absent, non-finite or too large value with "-", and signed_money
 * builds on money, so both round and group alike. Nothing here keeps state between calls.
 */
#include "tui/format.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tollvane::cli::tui {

namespace {
// Beyond this magnitude a broker's figure is no amount the screen can show in its column.
constexpr double kLargestShown = 1e15;

bool is_shown(std::optional<double> value) {
  return value && std::isfinite(*value) && std::fabs(*value) < kLargestShown;
}
}  // namespace

std::string money(std::optional<double> value, int decimals) {
  if (!is_shown(value)) return "-";
  // Rounding comes before grouping, so 999.999 with two places becomes "1000.00" and then
  // "1,000.00".
  const std::string digits = fmt::format("{:.{}f}", std::fabs(*value), decimals);
  // No "-0.00": the sign only when a digit other than zero shows.
  const bool negative = *value < 0 && digits.find_first_not_of("0.") != std::string::npos;
  const std::size_t point = digits.find('.');
  const std::size_t integer_end = point == std::string::npos ? digits.size() : point;
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (negative) out.push_back('-');
  for (std::size_t i = 0; i < integer_end; ++i) {
    // A comma goes in wherever a multiple of three digits remains: for "1234567" that is before
    // index 1 (six left) and index 4 (three left).
    if (i > 0 && (integer_end - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  out.append(digits, integer_end, std::string::npos);
  return out;
}

std::string signed_money(std::optional<double> value, int decimals) {
  std::string text = money(value, decimals);
  // A small loss that rounds to zero has no minus from money, so -0.001 ends up as "+0.00".
  if (text == "-" || text.front() == '-') return text;
  std::string out(1, '+');
  out.append(text);
  return out;
}

std::string quantity(std::optional<double> value) {
  if (!is_shown(value)) return "-";
  // The magnitude limit in is_shown keeps this cast within the range of long long.
  if (*value == std::floor(*value)) return fmt::format("{}", static_cast<long long>(*value));
  return fmt::format("{}", *value);
}

std::string short_age(std::chrono::milliseconds age) {
  // A negative age counts as 0 s; the units below truncate, so 119 s gives "1m".
  const long long seconds = std::max<long long>(0, age.count() / 1000);
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h", seconds / 3600);
  return fmt::format("{}d", seconds / 86400);
}

std::string local_clock(std::chrono::system_clock::time_point at) {
  const time_t seconds = std::chrono::system_clock::to_time_t(at);
  struct tm local {};
  localtime_r(&seconds, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

std::string sparkline(const std::vector<double>& values, std::size_t width, bool unicode) {
  static const char* const kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  static const char kAscii[] = "_.-~=+*#";
  if (values.empty() || width == 0) return "";
  const std::size_t count = std::min(values.size(), width);
  const auto first = values.end() - static_cast<std::ptrdiff_t>(count);
  const auto [low, high] = std::minmax_element(first, values.end());
  std::string line;
  for (auto it = first; it != values.end(); ++it) {
    int level = 0;
    // Equal values skip the division by zero and stay at level 0. Otherwise, with low 10 and high
    // 20, 15 scales to 3.5 and rounds to level 4.
    if (*high > *low) level = static_cast<int>(std::lround((*it - *low) / (*high - *low) * 7));
    level = std::clamp(level, 0, 7);
    if (unicode) {
      line += kBlocks[level];
    } else {
      line += kAscii[level];
    }
  }
  return line;
}

std::size_t display_width(const std::string& text) {
  std::size_t width = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so a three-byte block character counts
    // once.
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

}  // namespace tollvane::cli::tui
