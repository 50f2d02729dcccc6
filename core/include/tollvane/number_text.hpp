#pragma once
// Numbers and durations as the program's own lines show them.

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace tollvane::text {

// A number in its shortest exact form: "2", "0.5", "189.54".
inline std::string number_text(double value) {
  return fmt::format("{}", value);
}

// A duration in seconds with one decimal: "2.5 s".
inline std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{:.1f} s", static_cast<double>(duration.count()) / 1000.0);
}

}  // namespace tollvane::text
