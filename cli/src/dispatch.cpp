#include "dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

#include "probe.hpp"
#include "reports.hpp"
#include "standard_output.hpp"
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
  status = finish_standard_output(status);
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int dispatch(Command command, const Config& config) {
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
  }
  std::cout.flush();
  return 0;
}

}  // namespace tollvane::cli
