// tollvane-cli: parses the command line, loads the configuration, and hands over to the
// chosen subcommand. Reports go to standard output; progress and errors to standard error.

#include <fmt/format.h>

#include "command_line.hpp"
#include "dispatch.hpp"
#include "standard_output.hpp"
#include "tollvane/config.hpp"
#include "tollvane/log.hpp"

namespace {

int run(int argc, char** argv) {
  auto command_line = tollvane::cli::parse_command_line(argc, argv);
  if (!command_line) return command_line.error();

  auto config = tollvane::Config::load(command_line->config_path);
  if (!config) {
    tollvane::log::line("Error loading config: {}\n", config.error().to_string());
    return 1;
  }
  return tollvane::cli::dispatch(command_line->command, *config);
}

}  // namespace

int main(int argc, char** argv) {
  // Help, version and reports alike: what was lost on the way out is a failure.
  tollvane::cli::install_standard_output();
  return tollvane::cli::finish_standard_output(run(argc, argv));
}
