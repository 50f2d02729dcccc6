// tollvane-cli: parses the command line, loads the configuration, and hands over to the
// chosen subcommand. Reports go to standard output; progress and errors to standard error.

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>

#include "command_line.hpp"
#include "commands/commands.hpp"
#include "dispatch.hpp"
#include "example_config.hpp"
#include "session/session_client.hpp"
#include "standard_output.hpp"
#include "tollvane/config.hpp"
#include "tollvane/log.hpp"
#include "tui/watch.hpp"

namespace {

bool config_file_is_missing(const std::optional<std::filesystem::path>& given) {
  auto path = given ? tollvane::Result<std::filesystem::path>(*given) : tollvane::default_config_path();
  std::error_code error;
  return path && !std::filesystem::exists(*path, error) && !error;
}

int run(int argc, char** argv) {
  auto command_line = tollvane::cli::parse_command_line(argc, argv);
  if (!command_line) return command_line.error();
  tollvane::log::set_quiet(command_line->global.quiet);

  // The health check reports a configuration that does not load as one of its steps.
  if (command_line->command == tollvane::cli::Command::Doctor) {
    return tollvane::cli::run_doctor(command_line->config_path, command_line->global, std::cout);
  }
  // Arguments of the trading commands are checked before anything else happens.
  if (auto checked = tollvane::cli::check_arguments_before_connecting(*command_line); !checked) {
    tollvane::log::line("error: {}\nRun with --help for more information.\n", checked.error());
    return 2;
  }

  auto config = tollvane::Config::load(command_line->config_path);
  if (!config) {
    tollvane::log::line("Error loading config: {}\n", config.error().to_string());
    if (config_file_is_missing(command_line->config_path))
      tollvane::log::line("{}", tollvane::cli::example_config_hint());
    return 1;
  }
  // --account goes through the same switch as the configured account.
  if (command_line->global.account) config->account.id = command_line->global.account;
  if (command_line->command == tollvane::cli::Command::Watch) return tollvane::cli::run_watch(*config);
  if (command_line->command == tollvane::cli::Command::Session) {
    return tollvane::cli::session::run_session_command(*command_line, *config);
  }
  // A session running for this configuration answers the reports without a login of their own.
  if (auto answered = tollvane::cli::session::report_through_session(*command_line, *config))
    return *answered;
  return tollvane::cli::dispatch(*command_line, *config);
}

}  // namespace

int main(int argc, char** argv) {
  // Help, version and reports alike: what was lost on the way out is a failure.
  tollvane::cli::StandardOutput standard_output;
  return standard_output.finish(run(argc, argv));
}
