#pragma once
// The broker-neutral picture of the connected account. It changes only through apply().
// Position and order lists that arrive before the broker names the current account are
// held back per account; metrics are cached per account so a switch back shows them at once.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tollvane/events.hpp"
#include "tollvane/types.hpp"

namespace tollvane {

class AppState {
 public:
  std::optional<AccountMetrics> metrics;
  std::vector<Account> accounts;
  std::vector<Position> positions;
  std::vector<Order> orders;
  std::vector<Instrument> instruments;
  std::string connection_status = "Disconnected";
  std::vector<std::string> short_locate_destinations;
  std::vector<ShortLocateRequest> short_locate_requests;
  std::optional<Account> current_account;
  std::map<std::string, PriceQuote> quotes;
  std::map<std::string, AccountMetrics> metrics_cache;
  std::map<std::string, std::map<std::string, std::string>> default_routes;
  std::map<std::string, std::string> user_settings;
  std::map<std::string, std::vector<Position>> pending_positions;
  std::map<std::string, std::vector<Order>> pending_orders;
  bool connected = false;

  // Folds one event into the state; never fails.
  void apply(BrokerEvent event);

  [[nodiscard]] std::optional<std::string> current_account_id() const;
  // True for the empty id, when no account is current, or when it is the current one.
  [[nodiscard]] bool is_current_account(const std::string& account_id) const;
  // Whether the user's settings hold "DEFAULT_ORDER_ROUTE_{current id} STOCK".
  [[nodiscard]] bool has_user_route() const;
};

}  // namespace tollvane
