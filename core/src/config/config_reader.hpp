#pragma once
// Maps TOML text onto Config with strict types: integers are range-checked, enums match
// exactly, required keys must be there, and unknown keys are ignored.

#include <expected>
#include <string>
#include <string_view>

#include "tollvane/config.hpp"

namespace tollvane::config_detail {

// The configuration held in `text`, or the reader's error text, which ends with the
// line and column where the problem was found ("... at line 2, column 15").
std::expected<Config, std::string> parse_config_text(std::string_view text);

}  // namespace tollvane::config_detail
