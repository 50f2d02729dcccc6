#pragma once
// Number and time texts of the live screen.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tollvane::cli::tui {

// 1234567.891 -> "1,234,567.89" with `decimals` places; "-" for none, a non-finite value or
// one of 10^15 or more in magnitude.
std::string money(std::optional<double> value, int decimals = 2);
// Like money, with a sign always: "+12.50", "-3.00".
std::string signed_money(std::optional<double> value, int decimals = 2);
// A quantity without needless decimals: 100 -> "100", 0.5 -> "0.5".
std::string quantity(std::optional<double> value);
// "3s", "4m", "2h", "5d".
std::string short_age(std::chrono::milliseconds age);
// HH:MM:SS in local time.
std::string local_clock(std::chrono::system_clock::time_point at);
// One character per value, from the lowest to the highest of the last `width` values.
// `unicode` picks block characters, otherwise ASCII.
std::string sparkline(const std::vector<double>& values, std::size_t width, bool unicode);
// The number of terminal columns a UTF-8 text takes (one per code point; the screen's own
// texts hold no double-width characters).
std::size_t display_width(const std::string& text);

}  // namespace tollvane::cli::tui
