#include "command_line.hpp"

#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "usage_error.hpp"

namespace tollvane::cli {
namespace {

constexpr int USAGE_ERROR_STATUS = 2;

struct SubcommandSpec {
  const char* name;
  const char* help;
  Command command;
};

constexpr std::array<SubcommandSpec, 5> SUBCOMMANDS{{
    {"status", "Connect and show account status", Command::Status},
    {"positions", "Connect and show open positions", Command::Positions},
    {"orders", "Connect and show pending orders", Command::Orders},
    {"accounts", "Show accounts", Command::Accounts},
    {"probe-history", "Probe trade journal and trade history endpoints (dumps raw JSON)",
     Command::ProbeHistory},
}};

// The top-level help, also when a subcommand was parsed: App::help() of a parsed app
// would describe the selected subcommand instead.
std::string full_help(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

}  // namespace

std::expected<CommandLine, int> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{PROGRAM_ABOUT, PROGRAM_NAME};
  app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, PROGRAM_VERSION));

  std::string config_path;
  app.add_option("-c,--config", config_path, "Path to config file")
      ->type_name("CONFIG")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  std::vector<std::pair<CLI::App*, Command>> subcommands;
  for (const SubcommandSpec& spec : SUBCOMMANDS) {
    subcommands.emplace_back(app.add_subcommand(spec.name, spec.help), spec.command);
  }
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::string help_topic;
  help->add_option("subcommand", help_topic, "The subcommand whose help to print")->type_name("COMMAND");
  app.require_subcommand(1);

  if (argc <= 1) {
    std::cerr << full_help(app);
    return std::unexpected(USAGE_ERROR_STATUS);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version come back as status 0 (printed on standard output); every other
    // code of the parser's own is a usage error.
    if (error.get_exit_code() != 0) {
      if (std::optional<std::string> message = describe_usage_error(app, error)) {
        print_usage_error(*message);
        return std::unexpected(USAGE_ERROR_STATUS);
      }
    }
    int status = app.exit(error);
    return std::unexpected(status == 0 ? 0 : USAGE_ERROR_STATUS);
  }

  if (help->parsed()) {
    if (help_topic.empty()) {
      std::cout << full_help(app);
      return std::unexpected(0);
    }
    for (const auto& [subcommand, command] : subcommands) {
      if (subcommand->get_name() == help_topic) {
        std::cout << subcommand->help(PROGRAM_NAME);
        return std::unexpected(0);
      }
    }
    if (help_topic == help->get_name()) {
      std::cout << help->help(PROGRAM_NAME);
      return std::unexpected(0);
    }
    print_usage_error(not_a_subcommand(app, help_topic));
    return std::unexpected(USAGE_ERROR_STATUS);
  }

  CommandLine parsed;
  if (app.count("--config") > 0) parsed.config_path = std::filesystem::path(config_path);
  for (const auto& [subcommand, command] : subcommands) {
    if (subcommand->parsed()) parsed.command = command;
  }
  return parsed;
}

}  // namespace tollvane::cli
