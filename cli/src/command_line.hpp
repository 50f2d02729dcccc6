#pragma once
// The command-line definition of tollvane-cli and its parsing.

#include <expected>
#include <filesystem>
#include <optional>

#include "command.hpp"
#include "tollvane/version.hpp"

namespace tollvane::cli {

inline constexpr const char* PROGRAM_NAME = "tollvane-cli";
inline constexpr const char* PROGRAM_VERSION = VERSION_TEXT;
inline constexpr const char* PROGRAM_ABOUT = "Kestrum Trader CLI";

struct CommandLine {
  Command command = Command::Status;
  std::optional<std::filesystem::path> config_path;
  GlobalOptions global;
  CommandArguments arguments;  // buy, sell, cancel, close, orders --ids
  CommandArgs args;            // search ... login
};

// The parsed command line, or the exit status the program ends with when parsing ended
// the run: 0 after help or version was printed to standard output, 2 after a usage error
// (or a bare invocation) was reported on standard error.
std::expected<CommandLine, int> parse_command_line(int argc, const char* const* argv);

}  // namespace tollvane::cli
