#pragma once
// The command groups beyond the reports: each returns the exit status. The connected ones
// run on the session that dispatch made; login, logout and doctor connect on their own terms.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "command.hpp"
#include "commands/session_renewal.hpp"
#include "tollvane/broker.hpp"
#include "tollvane/broker_rules.hpp"
#include "tollvane/config.hpp"

namespace tollvane::cli {

// market.cpp
int run_search(BrokerSession& session, const CommandArgs& args, const GlobalOptions& options,
               std::ostream& out);
int run_instrument(BrokerSession& session, const CommandArgs& args, const GlobalOptions& options,
                   std::ostream& out);
// Leaves no thread of the event stream behind. When the broker ends the session, logs in
// again through `renewal` and subscribes the symbols again; exit status 1 when that fails.
int run_quotes(BrokerSession& session, const CommandArgs& args, const GlobalOptions& options,
               std::ostream& out, SessionRenewal& renewal);

// history.cpp
// Whether --from and --to are days (YYYY-MM-DD) in order; checked before connecting.
std::expected<void, std::string> check_history_dates(const CommandArgs& args);
// The broker's `rules` say whether its history is the fills of the window or its orders.
int run_history(BrokerSession& session, const BrokerRules& rules, const CommandArgs& args,
                const GlobalOptions& options, std::ostream& out);

// locate.cpp
int run_locate(BrokerSession& session, const CommandArgs& args, const GlobalOptions& options,
               std::ostream& out);

// credentials.cpp
int run_login(const Config& config, const CommandArgs& args, const GlobalOptions& options, std::ostream& out);
int run_logout(const Config& config, const GlobalOptions& options, std::ostream& out);
// The second line under a failed connection when the store lacks the login: how to fix it.
void hint_when_credentials_missing(const Config& config);

// doctor.cpp: loads the configuration itself, as its first step.
int run_doctor(const std::optional<std::filesystem::path>& config_path, const GlobalOptions& options,
               std::ostream& out);

}  // namespace tollvane::cli
