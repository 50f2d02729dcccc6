// tollvane-cli: parses the command line, loads the configuration, and hands over to the
// chosen subcommand. Reports go to standard output; progress and errors to standard error.

#include <fmt/format.h>

#include "command_line.hpp"
#include "dispatch.hpp"
#include "tollvane/config.hpp"
#include "tollvane/log.hpp"
#include "tui/watch.hpp"

int main(int argc, char** argv) {
  auto command_line = tollvane::cli::parse_command_line(argc, argv);
  if (!command_line) return command_line.error();

  auto config = tollvane::Config::load(command_line->config_path);
  if (!config) {
    tollvane::log::line("Error loading config: {}\n", config.error().to_string());
    return 1;
  }
  if (command_line->command == tollvane::cli::Command::Watch) return tollvane::cli::run_watch(*config);
  return tollvane::cli::dispatch(command_line->command, *config);
}
