#pragma once
// The subcommands of tollvane-cli, in the order the help text lists them, the global
// options given before the subcommand, and what a parsed command line carries for them.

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
  Buy,
  Sell,
  Cancel,
  Close,
  Search,
  Instrument,
  Quotes,
  History,
  Locate,
  Login,
  Logout,
  Doctor,
  Watch,
  Session,  // session start|stop|status: the local session process
};

// Options given before the subcommand that every command honours.
struct GlobalOptions {
  std::optional<std::string> account;  // --account: this account instead of the configured one
  bool json = false;                   // --json: standard output holds only JSON
  bool quiet = false;                  // -q/--quiet: standard error holds only errors and warnings
  bool no_session = false;             // --no-session: connect directly even when a session runs
};

// The raw texts of buy/sell, as typed; checked by check_order_arguments before any connection.
struct OrderArguments {
  std::string symbol;
  std::string quantity;
  std::optional<std::string> limit;
  std::optional<std::string> stop;
  std::optional<std::string> tif;
  std::optional<std::string> wait;
  bool dry_run = false;
  bool yes = false;
};

struct CancelArguments {
  std::vector<std::string> order_ids;
  bool all = false;
  std::optional<std::string> symbol;
  std::optional<std::string> wait;
  bool dry_run = false;
  bool yes = false;
};

struct CloseArguments {
  std::optional<std::string> symbol;
  bool all = false;
  std::optional<std::string> quantity;
  bool half = false;
  std::optional<std::string> limit;
  std::optional<std::string> wait;
  bool dry_run = false;
  bool yes = false;
};

struct CommandArguments {
  OrderArguments order;  // buy, sell
  CancelArguments cancel;
  CloseArguments close;
  bool orders_ids = false;  // orders --ids
  bool orders_all = false;  // orders --ids --all: every state, not only the working orders
};

// Arguments of the market-data, history, locate and login subcommands. The numbers are
// typed as texts; check_market_arguments checks them before any connection and fills in
// their values.
struct CommandArgs {
  std::string text;                  // search QUERY, instrument SYMBOL
  std::vector<std::string> symbols;  // quotes SYMBOL...
  std::optional<std::string> count_text;
  std::optional<std::string> seconds_text;
  std::optional<std::int64_t> count;  // checked
  std::optional<double> seconds;      // checked
  std::optional<std::string> from;    // history, YYYY-MM-DD
  std::optional<std::string> to;
  std::string locate_action;  // request, accept, decline, list
  std::string locate_symbol;
  std::string locate_quantity_text;
  std::int64_t locate_quantity = 0;  // checked
  std::string locate_id;
  bool locate_yes = false;          // accept: commit the locate's cost without asking
  std::optional<std::string> user;  // login --user
  bool password_stdin = false;
  std::string session_action;       // start, stop, status
  bool session_foreground = false;  // session start --foreground
};

}  // namespace tollvane::cli
