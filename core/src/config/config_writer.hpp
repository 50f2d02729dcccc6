#pragma once
// Serialises Config to TOML text in declaration order. The TOML library's own writer
// sorts keys, so the layout is written here and the library only quotes strings.

#include <expected>
#include <string>

#include "tollvane/config.hpp"

namespace tollvane::config_detail {

// The file text for `config`: absent optional values are left out, and so are the legacy
// `username` and `password`, which belong in the credential store. Top-level plain values
// (`theme`, and `hotkeys` when empty) come before the tables, because TOML puts every key
// written after a table header into that table. Fails only for values TOML cannot hold.
std::expected<std::string, std::string> config_to_toml(const Config& config);

}  // namespace tollvane::config_detail
