#pragma once
// The subcommands of tollvane-cli, in the order the help text lists them.

namespace tollvane::cli {

enum class Command { Status, Positions, Orders, Accounts, ProbeHistory, Watch };

}  // namespace tollvane::cli
