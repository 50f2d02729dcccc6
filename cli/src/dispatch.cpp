#include "dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

#include "commands/commands.hpp"
#include "commands/report_json.hpp"
#include "probe.hpp"
#include "reports.hpp"
#include "tollvane/dxtrade.hpp"
#include "tollvane/ibkr.hpp"
#include "tollvane/log.hpp"

namespace tollvane::cli {
namespace {

Result<BrokerSession> connect_to_broker(const Config& config) {
  switch (config.broker.broker_type) {
    case BrokerType::Ibkr:
      return ibkr::connect(config);
    case BrokerType::DxTrade:
      break;
  }
  return dxtrade::connect(config);
}

// Ends the process while a detached reader thread may still be running: the standard
// streams are flushed by hand and no static destructor runs, so nothing is torn down
// under the thread's feet.
[[noreturn]] void exit_with_reader_running(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int dispatch(Command command, const Config& config, bool json) {
  log::line("Connecting to {}...\n", config.broker.base_url);
  std::optional<BrokerSession> session;
  {
    auto connected = connect_to_broker(config);
    if (!connected) {
      log::line("Connection failed: {}\n", connected.error().to_string());
      return 1;
    }
    session.emplace(std::move(*connected));
  }

  if (json && command != Command::ProbeHistory) {
    print_report_json(command, session->state, std::cout);
    std::cout.flush();
    return 0;
  }
  switch (command) {
    case Command::Status:
      print_status(session->state, std::cout);
      break;
    case Command::Positions:
      print_positions(session->state, std::cout);
      break;
    case Command::Orders:
      print_orders(session->state, std::cout);
      break;
    case Command::Accounts:
      print_accounts(session->state, std::cout);
      break;
    case Command::ProbeHistory: {
      int status = run_probe_history(*session, std::cout);
      // The state, the handle and the receiving end go now; the reader thread notices at its next send.
      session.reset();
      exit_with_reader_running(status);
    }
    default:
      break;  // the commands with arguments go through the command-line overload
  }
  std::cout.flush();
  return 0;
}

int dispatch(const CommandLine& command_line, Config config) {
  const Command command = command_line.command;
  const GlobalOptions& options = command_line.options;
  const CommandArgs& args = command_line.args;
  if (options.account) config.account.id = options.account;

  switch (command) {
    case Command::Login:
      return run_login(config, args, options, std::cout);
    case Command::Logout:
      return run_logout(config, options, std::cout);
    case Command::Search:
    case Command::Instrument:
    case Command::Quotes:
    case Command::History:
    case Command::Locate:
      break;
    default:
      return dispatch(command, config, options.json);
  }

  log::line("Connecting to {}...\n", config.broker.base_url);
  std::optional<BrokerSession> session;
  {
    auto connected = connect_to_broker(config);
    if (!connected) {
      log::line("Connection failed: {}\n", connected.error().to_string());
      hint_when_credentials_missing(config);
      return 1;
    }
    session.emplace(std::move(*connected));
  }

  int status = 0;
  bool reader_running = false;
  switch (command) {
    case Command::Search:
      status = run_search(*session, args, options, std::cout);
      break;
    case Command::Instrument:
      status = run_instrument(*session, args, options, std::cout);
      break;
    case Command::Quotes:
      status = run_quotes(*session, args, options, std::cout, reader_running);
      break;
    case Command::History:
      status = run_history(*session, args, options, std::cout, reader_running);
      break;
    case Command::Locate:
      status = run_locate(*session, args, options, std::cout, reader_running);
      break;
    default:
      break;
  }
  std::cout.flush();
  if (reader_running) {
    session.reset();
    exit_with_reader_running(status);
  }
  return status;
}

}  // namespace tollvane::cli
