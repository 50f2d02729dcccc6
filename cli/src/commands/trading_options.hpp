#pragma once
// The command-line definition of the trading subcommands (buy, sell, cancel, close). The
// values are taken as texts; check_*_arguments read and check them before any connection.

#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.hpp"

namespace tollvane::cli {

// Adds the trading subcommands to `app`, bound to `arguments`, in help order.
std::vector<std::pair<CLI::App*, Command>> add_trading_subcommands(CLI::App& app,
                                                                   CommandArguments& arguments);

}  // namespace tollvane::cli
