#pragma once
// Maps TOML text onto Config with strict types: integers are range-checked, enums match
// exactly, required keys must be there, and unknown keys are ignored (but named: see
// unknown_keys).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tollvane/config.hpp"

namespace tollvane::config_detail {

// The configuration held in `text`, or the reader's error text, which ends with the
// line and column where the problem was found ("... at line 2, column 15").
std::expected<Config, std::string> parse_config_text(std::string_view text);

// One line for each key or section of `text` that the configuration does not know, in the
// order of the file ("unknown key `broker_typ` in [broker] at line 3; did you mean
// `broker_type`?"). A mistyped key is ignored by the reader, so the value it was meant to
// set silently keeps its default: these lines are how the user learns of it. Empty for
// text that is not TOML (parse_config_text names that problem).
std::vector<std::string> unknown_keys(std::string_view text);

}  // namespace tollvane::config_detail
