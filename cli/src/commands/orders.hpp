#pragma once
// The trading subcommands: buy, sell, cancel and close. Each checks its arguments before
// any connection (check_trading_arguments), then, connected, checks the account, shows a
// preview with the broker's own check on standard error, asks for confirmation, sends
// each order, cancel or close once, and waits for the broker's word on it.

#include <expected>
#include <ostream>
#include <string>
#include <variant>

#include "command.hpp"
#include "commands/argument_checks.hpp"
#include "tollvane/broker.hpp"
#include "tollvane/config.hpp"

namespace tollvane::cli {

using TradingRequest = std::variant<CheckedOrder, CheckedCancel, CheckedClose>;

inline constexpr int kUsageStatus = 2;

// The checked request of a trading command; the error is the usage message.
std::expected<TradingRequest, std::string> check_trading_arguments(Command command,
                                                                   const CommandArguments& arguments);

// Runs the request on the connected session; returns the exit status. `config` is the
// configuration the session was made with (its account id is the one asked for).
// Without a terminal on standard input nobody can answer the question before sending: a run
// that would ask (no --yes, no --dry-run) is refused before it connects. Says so and returns
// true then.
bool refuse_without_terminal(const TradingRequest& request);

int run_trading_command(const TradingRequest& request, BrokerSession& session, const Config& config,
                        const GlobalOptions& global, std::ostream& out);

}  // namespace tollvane::cli
