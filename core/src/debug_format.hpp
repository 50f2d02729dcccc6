#pragma once
// The "debug form" of values in diagnostic lines: text in double quotes with escapes,
// optional values as Some(...) or None, lists as [a, b], maps as {k: v}, whole
// floating-point numbers with a trailing ".0".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollvane::debug_format {

std::string quoted(std::string_view text);
std::string number(double value);
std::string of(const std::optional<std::string>& value);
std::string of(const std::optional<double>& value);
std::string of(const std::optional<std::int64_t>& value);
std::string of(const std::optional<bool>& value);
std::string of(const std::vector<std::string>& values);
std::string of(const std::map<std::string, std::string>& values);
std::string of(const std::optional<std::map<std::string, std::string>>& values);
std::string of(const std::map<std::string, std::map<std::string, std::string>>& values);

}  // namespace tollvane::debug_format
