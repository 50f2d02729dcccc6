#include "run_subcommand.hpp"

#include <fmt/format.h>

#include "tollvane/log.hpp"

namespace tollvane::cli {

int run_subcommand(Command /*command*/, const Config& config) {
  log::line("Connecting to {}...\n", config.broker.base_url);
  // No connector is built into this program yet, so every subcommand ends here.
  log::line("Connection failed: no broker back end is available yet\n");
  return 1;
}

}  // namespace tollvane::cli
