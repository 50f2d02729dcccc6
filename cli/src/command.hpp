#pragma once
// The subcommands of tollvane-cli, in the order the help text lists them, the global
// options given before the subcommand, and the arguments of the subcommands that take some.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tollvane::cli {

enum class Command {
  Status,
  Positions,
  Orders,
  Accounts,
  ProbeHistory,
  Search,
  Instrument,
  Quotes,
  History,
  Locate,
  Login,
  Logout,
  Doctor,
};

// Options every subcommand honours (given before the subcommand).
struct GlobalOptions {
  std::optional<std::string> account;  // overrides [account] id
  bool json = false;                   // machine-readable output (JSON Lines for streams)
};

// Arguments of the market-data, history, locate and login subcommands.
struct CommandArgs {
  std::string text;                  // search QUERY, instrument SYMBOL
  std::vector<std::string> symbols;  // quotes SYMBOL...
  std::optional<std::int64_t> count;
  std::optional<double> seconds;
  std::optional<std::string> from;  // history, YYYY-MM-DD
  std::optional<std::string> to;
  std::string locate_action;  // request, accept, decline, list
  std::string locate_symbol;
  std::int64_t locate_quantity = 0;
  std::string locate_id;
  std::optional<std::string> user;  // login --user
  bool password_stdin = false;
};

}  // namespace tollvane::cli
