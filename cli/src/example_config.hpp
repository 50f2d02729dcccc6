#pragma once
// Where the example configuration that comes with the program is, for the message about a
// configuration file that does not exist.

#include <filesystem>
#include <optional>
#include <string>

namespace tollvane::cli {

// The installed config.example.toml: beside the running binary's installation (so a copy
// moved to another prefix finds its own), else under the prefix it was built for; nothing
// when neither holds one (a binary run from its build tree).
std::optional<std::filesystem::path> installed_example_config();

// The line that says where to find the example, ending in a newline.
std::string example_config_hint();

}  // namespace tollvane::cli
