#pragma once
// The broker-neutral event: what every back end's reader produces and AppState::apply
// consumes. Events are values, moved from their producer to their one consumer.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tollvane/types.hpp"

namespace tollvane {

namespace event {
struct Accounts {
  std::vector<Account> accounts;
  std::optional<Account> current;
};
struct AccountSwitched {
  std::string account_id;
};
struct Metrics {
  std::string account_id;
  AccountMetrics metrics;
};
struct Orders {
  std::string account_id;
  std::vector<Order> orders;
};
struct Positions {
  std::string account_id;
  std::vector<Position> positions;
};
struct Instruments {
  std::vector<Instrument> instruments;
};
struct Quote {
  PriceQuote quote;
};
struct ShortLocateDestinations {
  std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
  ShortLocateRequest request;
};
struct OrderRejection {
  std::string code;
  std::string symbol;
  std::string reason;
};
struct DefaultRoutes {
  std::map<std::string, std::map<std::string, std::string>> routes;
};
struct UserSettings {
  std::map<std::string, std::string> settings;
};
struct Heartbeat {};
// The broker's own link to its servers changed while the connection to it stayed up (IB's
// notices 1100, 1101 and 1102). While it is down no quotes arrive and requests that need the
// servers fail; `requested_again` says the quote streams were lost with it and have been
// asked for again now that it is back.
struct Connectivity {
  bool up = false;
  bool requested_again = false;
  int code = 0;      // the broker's code
  std::string text;  // the broker's words
};
}  // namespace event

// The alternative's index is the event's ordinal (shown as Discriminant(N)); new ones go last.
using BrokerEvent =
    std::variant<event::Accounts, event::AccountSwitched, event::Metrics, event::Orders, event::Positions,
                 event::Instruments, event::Quote, event::ShortLocateDestinations, event::ShortLocateUpdate,
                 event::OrderRejection, event::DefaultRoutes, event::UserSettings, event::Heartbeat,
                 event::Connectivity>;

}  // namespace tollvane
