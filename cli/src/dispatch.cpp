#include "dispatch.hpp"

#include <iostream>
#include <optional>
#include <utility>

#include "commands/commands.hpp"
#include "commands/orders.hpp"
#include "probe.hpp"
#include "report_output.hpp"
#include "tollvane/broker_rules.hpp"
#include "tollvane/log.hpp"

namespace tollvane::cli {
namespace {

bool is_trading(Command command) {
  return command == Command::Buy || command == Command::Sell || command == Command::Cancel ||
         command == Command::Close;
}

// A command's first connection; a failure is said here, with a hint when it looks like
// missing credentials.
std::optional<BrokerSession> connect_first(const Config& config, const BrokerConnector& connect) {
  log::progress("Connecting to {}...\n", config.broker.base_url);
  auto connected = connect(config, {});
  if (!connected) {
    log::line("Connection failed: {}\n", connected.error().to_string());
    hint_when_credentials_missing(config);
    return std::nullopt;
  }
  return std::move(*connected);
}

// search, instrument, quotes, history and locate: one connection, then the command.
int run_market_command(const CommandLine& command_line, const Config& config) {
  const Command command = command_line.command;
  const GlobalOptions& options = command_line.global;
  const CommandArgs& args = command_line.args;
  // The connect every front end uses; a renewed session comes from it too.
  const BrokerConnector connect = broker_connector(config);
  std::optional<BrokerSession> session = connect_first(config, connect);
  if (!session) return 1;

  int status = 0;
  switch (command) {
    case Command::Search:
      status = run_search(*session, args, options, std::cout);
      break;
    case Command::Instrument:
      status = run_instrument(*session, args, options, std::cout);
      break;
    case Command::Quotes: {
      SessionRenewal renewal(config, [&connect](const Config& chosen) { return connect(chosen, {}); });
      status = run_quotes(*session, args, options, std::cout, renewal);
    } break;
    case Command::History:
      status = run_history(*session, rules_of(config.broker.broker_type), args, options, std::cout);
      break;
    case Command::Locate:
      status = run_locate(*session, args, options, std::cout);
      break;
    default:
      break;
  }
  std::cout.flush();
  return status;
}

}  // namespace

std::expected<void, std::string> check_arguments_before_connecting(CommandLine& command_line) {
  if (command_line.command == Command::History) return check_history_dates(command_line.args);
  if (!is_trading(command_line.command))
    return check_market_arguments(command_line.command, command_line.args);
  auto checked = check_trading_arguments(command_line.command, command_line.arguments);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

int dispatch(const CommandLine& command_line, const Config& config) {
  const Command command = command_line.command;
  const bool json = command_line.global.json;
  switch (command) {
    case Command::Login:
      return run_login(config, command_line.args, command_line.global, std::cout);
    case Command::Logout:
      return run_logout(config, command_line.global, std::cout);
    case Command::Search:
    case Command::Instrument:
    case Command::Quotes:
    case Command::History:
    case Command::Locate:
      return run_market_command(command_line, config);
    default:
      break;
  }
  // Checked once more here so a run can never reach the broker with unchecked arguments.
  std::optional<TradingRequest> trading;
  if (is_trading(command)) {
    auto checked = check_trading_arguments(command, command_line.arguments);
    if (!checked) {
      log::line("error: {}\n", checked.error());
      return kUsageStatus;
    }
    trading = std::move(*checked);
    if (refuse_without_terminal(*trading)) return kUsageStatus;
  }
  // Where the broker numbers its orders, an id that is no such number cannot name one, so
  // the cancel is refused before the connection (the configuration names the broker).
  const BrokerRules& rules = rules_of(config.broker.broker_type);
  if (command == Command::Cancel && rules.numbered_order_ids) {
    for (const std::string& id : command_line.arguments.cancel.order_ids) {
      if (auto checked = check_ib_order_id("ORDER_ID", id); !checked) {
        log::line("error: {}\nRun with --help for more information.\n", checked.error());
        return kUsageStatus;
      }
    }
  }
  // The connect every front end uses; a renewed session comes from it too.
  const BrokerConnector connect = broker_connector(config);
  std::optional<BrokerSession> session = connect_first(config, connect);
  if (!session) return 1;

  switch (command) {
    case Command::Status:
    case Command::Positions:
    case Command::Orders:
    case Command::Accounts:
      write_report(ReportChoice{.command = command,
                                .json = json,
                                .ids = command_line.arguments.orders_ids,
                                .all = command_line.arguments.orders_all,
                                .account_column = rules.lists_every_account},
                   session->state, std::cout);
      break;
    case Command::Buy:
    case Command::Sell:
    case Command::Cancel:
    case Command::Close: {
      // The command ends its event stream itself (EventWatch), threads and all.
      const int status = run_trading_command(*trading, *session, config, command_line.global, std::cout);
      std::cout.flush();
      return status;
    }
    case Command::Watch:  // runs its own connection (see run_watch)
      break;
    case Command::ProbeHistory: {
      const int status = run_probe_history(*session, std::cout);
      std::cout.flush();
      return status;
    }
    default:
      break;  // the commands with arguments go through the command-line overload
  }
  std::cout.flush();
  return 0;
}

}  // namespace tollvane::cli
