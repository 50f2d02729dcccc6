/*
 * Declares the command line with CLI11, parses it and turns the outcome into either a filled
 * CommandLine or the status the program should end with. Each option is bound by reference to a
 * field that the parse writes, and each subcommand is kept as a pair with its Command value so
 * that the chosen one can be looked up afterwards. Help, version and usage errors are printed here
 * and come back as the unexpected value. Numbers and dates leave as plain text, since nothing here
 * checks their contents.
 */
#include "command_line.hpp"

#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "commands/trading_options.hpp"
#include "usage_error.hpp"

namespace tollvane::cli {
namespace {

// Replaces the parser's own nonzero codes, such as CLI11's 106 for a missing required argument, so
// that callers see a single status for each kind of misuse.
constexpr int USAGE_ERROR_STATUS = 2;

struct SubcommandSpec {
  const char* name;
  const char* help;
  Command command;
};

// The size is written out, so keep it equal to the number of rows: a missing row would leave a
// null name that is then passed to add_subcommand.
constexpr std::array<SubcommandSpec, 6> SUBCOMMANDS{{
    {"status", "Connect and show account status", Command::Status},
    {"positions", "Connect and show open positions", Command::Positions},
    {"orders", "Connect and show pending orders", Command::Orders},
    {"accounts", "Show accounts", Command::Accounts},
    {"probe-history", "Probe trade journal and trade history endpoints (dumps raw JSON)",
     Command::ProbeHistory},
    {"watch", "Live account screen: positions, orders, quotes, trading keys (needs a terminal)",
     Command::Watch},
}};

// The subcommands with arguments of their own; each binds its options to `args`.
void add_surface_subcommands(CLI::App& app, CommandArgs& args,
                             std::vector<std::pair<CLI::App*, Command>>& subcommands) {
  CLI::App* search = app.add_subcommand("search", "Search symbols");
  // Shares args.text with instrument below; one run accepts a single top-level subcommand, so the
  // two never write it together.
  search->add_option("query", args.text, "Text to search for")->required();
  subcommands.emplace_back(search, Command::Search);

  CLI::App* instrument = app.add_subcommand("instrument", "Show an instrument's details");
  instrument->add_option("symbol", args.text, "The instrument's symbol")->required();
  subcommands.emplace_back(instrument, Command::Instrument);

  CLI::App* quotes = app.add_subcommand("quotes", "Stream quotes until Ctrl-C, N quotes or S seconds");
  quotes->add_option("symbols", args.symbols, "Symbols to watch")->required();
  // The numbers are checked with the other arguments (check_market_arguments).
  quotes->add_option("--count", args.count_text, "Stop after N quotes")->type_name("N");
  quotes->add_option("--seconds", args.seconds_text, "Stop after S seconds")->type_name("S");
  subcommands.emplace_back(quotes, Command::Quotes);

  CLI::App* history =
      app.add_subcommand("history", "Show the orders of a date range (default: today, New York)");
  history->add_option("--from", args.from, "First day, YYYY-MM-DD")->type_name("DATE");
  history->add_option("--to", args.to, "Last day, YYYY-MM-DD")->type_name("DATE");
  subcommands.emplace_back(history, Command::History);

  CLI::App* locate = app.add_subcommand("locate", "Request, accept, decline or list short locates");
  locate->require_subcommand(1);
  CLI::App* request = locate->add_subcommand("request", "Ask for a short locate");
  request->add_option("symbol", args.locate_symbol, "Symbol")->required();
  request->add_option("quantity", args.locate_quantity_text, "Shares")->required();
  CLI::App* accept = locate->add_subcommand("accept", "Accept a locate offer");
  accept->add_option("id", args.locate_id, "Locate id")->required();
  accept->add_flag("--yes", args.locate_yes,
                   "Accept without asking (needed when standard input is not a terminal)");
  CLI::App* decline = locate->add_subcommand("decline", "Decline a locate offer");
  decline->add_option("id", args.locate_id, "Locate id")->required();
  locate->add_subcommand("list", "List short locates");
  // The empty filter makes get_subcommands return every declared action; without an argument it
  // would return only those already parsed, none at this point. The loop must therefore stay after
  // the last add_subcommand on locate.
  for (CLI::App* action : locate->get_subcommands({})) {
    // Runs during the parse, after this function has returned, so args must outlive it; the action
    // pointer is copied because the loop variable does not last. For "locate accept 17" it stores
    // "accept", while the id option stores "17".
    action->callback([&args, action] { args.locate_action = action->get_name(); });
  }
  // Only the parent is registered: accept, decline and the rest all map to Command::Locate and are
  // told apart by locate_action.
  subcommands.emplace_back(locate, Command::Locate);

  CLI::App* login = app.add_subcommand("login", "Store the login name and password in the credential store");
  login->add_option("--user", args.user, "Login name (asked on the terminal when absent)")->type_name("NAME");
  login->add_flag("--password-stdin", args.password_stdin, "Read the password from standard input");
  subcommands.emplace_back(login, Command::Login);

  subcommands.emplace_back(app.add_subcommand("logout", "Delete the stored login name and password"),
                           Command::Logout);
  CLI::App* session = app.add_subcommand(
      "session", "Start, stop or show the local session that keeps one connection for the other commands");
  session->require_subcommand(1);
  CLI::App* start = session->add_subcommand("start", "Start the session for this configuration");
  start->add_flag("--foreground", args.session_foreground,
                  "Stay in the foreground (for a service manager) instead of starting in the background");
  session->add_subcommand("stop", "Stop the session");
  session->add_subcommand("status", "Show the session's broker, account, connection and clients");
  for (CLI::App* action : session->get_subcommands({})) {
    action->callback([&args, action] { args.session_action = action->get_name(); });
  }
  subcommands.emplace_back(session, Command::Session);

  subcommands.emplace_back(
      app.add_subcommand("doctor", "Check the configuration, credentials and connection"), Command::Doctor);
}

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

  // The options every command honours, given before the subcommand.
  CommandLine parsed;
  // The options hold references to this local, to config_path and to arguments, so all three must
  // stay alive and in place until app.parse returns.
  GlobalOptions global;
  app.add_option("--account", global.account, "Use this account for this run instead of [account] id")
      ->type_name("ID")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("--json", global.json, "Machine-readable output: standard output holds only JSON");
  app.add_flag("-q,--quiet", global.quiet,
               "No progress lines: standard error holds only errors, warnings and questions");
  app.add_flag("--no-session", global.no_session,
               "Connect directly even when a session runs for this configuration");

  CommandArguments arguments;
  std::vector<std::pair<CLI::App*, Command>> subcommands;
  for (const SubcommandSpec& spec : SUBCOMMANDS) {
    subcommands.emplace_back(app.add_subcommand(spec.name, spec.help), spec.command);
  }
  // Of the subcommands in the table, only orders takes flags. Because of needs, "orders --all"
  // without --ids ends as a parse error.
  for (auto& [subcommand, command] : subcommands) {
    if (command == Command::Orders) {
      CLI::Option* ids = subcommand->add_flag("--ids", arguments.orders_ids,
                                              "The working orders with their ids (the ids cancel takes)");
      subcommand->add_flag("--all", arguments.orders_all, "With --ids: the orders in every state")
          ->needs(ids);
    }
  }
  for (auto& added : add_trading_subcommands(app, arguments)) subcommands.push_back(added);
  add_surface_subcommands(app, parsed.args, subcommands);
  // Left out of the subcommands list because it has no Command value; it is handled separately
  // after the parse.
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::string help_topic;
  help->add_option("subcommand", help_topic, "The subcommand whose help to print")->type_name("COMMAND");
  // Exactly one subcommand per run. Once it is taken, a further word is not read as another one,
  // so in "help orders" the word orders reaches help's own argument.
  app.require_subcommand(1);

  // Tested before parsing, where a bare call would otherwise fail as a missing subcommand and not
  // show the whole help.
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
    // Reached for help and version, and for errors that describe_usage_error gives no text for;
    // exit prints the library's own message.
    int status = app.exit(error);
    return std::unexpected(status == 0 ? 0 : USAGE_ERROR_STATUS);
  }

  // Must come before the command lookup: help matches no entry there, so parsed.command would keep
  // its default, Status, and "help" would run it.
  if (help->parsed()) {
    if (help_topic.empty()) {
      std::cout << full_help(app);
      return std::unexpected(0);
    }
    // Searches top-level names only, so "help locate" prints help while "help accept" is reported
    // as not a subcommand.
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

  // The count tells an absent option from a given one, so config_path stays empty unless -c was
  // typed.
  if (app.count("--config") > 0) parsed.config_path = std::filesystem::path(config_path);
  parsed.global = std::move(global);
  parsed.arguments = std::move(arguments);
  // A parent counts as parsed when one of its actions was, so "session stop" selects
  // Command::Session.
  for (const auto& [subcommand, command] : subcommands) {
    if (subcommand->parsed()) parsed.command = command;
  }
  return parsed;
}

}  // namespace tollvane::cli
