#pragma once
// Usage errors of the command line that name the argument at fault and say why it does not
// fit, where the parser's own message does not.

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace tollvane::cli {

// "'foo' is not a subcommand; the subcommands are: ...", listing the parser's subcommands.
std::string not_a_subcommand(const CLI::App& app, const std::string& word);

// The message for a failed parse of `app`, or nothing where the parser's message already
// names the problem.
std::optional<std::string> describe_usage_error(const CLI::App& app, const CLI::ParseError& error);

// Writes "error: {message}" and the hint to run with --help to standard error.
void print_usage_error(const std::string& message);

}  // namespace tollvane::cli
