#pragma once
// The messages the gateway sends that this client decodes, one struct per message, and
// `Incoming`, the variant a subscription delivers.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tws/contract.hpp"
#include "tws/decimal.hpp"
#include "tws/market_data_messages.hpp"
#include "tws/order.hpp"

namespace tollvane::tws {

// OPEN_ORDER: an order of this client or (after REQ_ALL_OPEN_ORDERS) of any client.
struct OpenOrder {
  Contract contract;
  Order order;  // order.order_id is the order id
  OrderState order_state;
  bool operator==(const OpenOrder&) const = default;
};

struct OpenOrderEnd {
  bool operator==(const OpenOrderEnd&) const = default;
};

// ORDER_STATUS: status and fill progress of one order. May repeat, and may come before or
// after the order's OPEN_ORDER.
struct OrderStatus {
  int32_t order_id = 0;
  std::string status;
  Decimal filled;
  Decimal remaining;
  double avg_fill_price = 0;
  int64_t perm_id = 0;
  int32_t parent_id = 0;
  double last_fill_price = 0;
  int32_t client_id = 0;
  std::string why_held;
  double mkt_cap_price = 0;
  bool operator==(const OrderStatus&) const = default;
};

struct Execution {
  int32_t order_id = 0;
  std::string exec_id;
  std::string time;
  std::string acct_number;
  std::string exchange;
  std::string side;  // BOT / SLD
  Decimal shares;
  double price = 0;
  int64_t perm_id = 0;
  int32_t client_id = 0;
  int32_t liquidation = 0;
  Decimal cum_qty;
  double avg_price = 0;
  std::string order_ref;
  std::string ev_rule;
  double ev_multiplier = 0;
  std::string model_code;
  int32_t last_liquidity = 0;
  bool pending_price_revision = false;
  std::string submitter;
  bool operator==(const Execution&) const = default;
};

// EXECUTION_DATA: one fill; req_id is -1 when the gateway pushes it for a fill of this
// client's order.
struct ExecutionData {
  int32_t req_id = 0;
  Contract contract;
  Execution execution;
  bool operator==(const ExecutionData&) const = default;
};

struct ExecutionDataEnd {
  int32_t req_id = 0;
  bool operator==(const ExecutionDataEnd&) const = default;
};

// COMMISSION_REPORT: costs of one execution, linked to it by exec_id.
struct CommissionReport {
  std::string exec_id;
  double commission_and_fees = 0;
  std::string currency;
  double realized_pnl = 0;  // UNSET_DOUBLE when not available
  double yield = 0;
  int32_t yield_redemption_date = 0;
  bool operator==(const CommissionReport&) const = default;
};

// ERR_MSG: an error or a notice. `id` is the request id or order id it concerns, or -1.
struct ErrorMessage {
  int32_t id = -1;
  int32_t code = 0;
  std::string text;
  std::string advanced_order_reject_json;
  int64_t error_time_ms = 0;  // server version 194 and later; 0 before

  // Informational codes and warnings (farm connection states, order-cancel confirmations,
  // warnings that leave the request or order alive): never a failure of a request.
  [[nodiscard]] bool is_notice() const;
  // Codes that say the order it names is not live, or that the change or cancel asked of it
  // was refused: a rejection. Any other code for an order is a warning, and the order's
  // status says what became of it.
  [[nodiscard]] bool refuses_order() const;
  bool operator==(const ErrorMessage&) const = default;
};

struct NextValidId {
  int32_t order_id = 0;
  bool operator==(const NextValidId&) const = default;
};

// MANAGED_ACCTS: the accounts this login can act on, in the gateway's order, without
// empty entries.
struct ManagedAccounts {
  std::vector<std::string> accounts;
  bool operator==(const ManagedAccounts&) const = default;
};

struct AccountSummary {
  int32_t req_id = 0;
  std::string account;
  std::string tag;
  std::string value;  // text: most tags carry numbers, some (AccountType) do not
  std::string currency;
  bool operator==(const AccountSummary&) const = default;
};

struct AccountSummaryEnd {
  int32_t req_id = 0;
  bool operator==(const AccountSummaryEnd&) const = default;
};

// POSITION_DATA: one position of one account (any account of the login).
struct PositionData {
  std::string account;
  Contract contract;
  Decimal position;
  double avg_cost = 0;
  bool operator==(const PositionData&) const = default;
};

struct PositionEnd {
  bool operator==(const PositionEnd&) const = default;
};

// PNL: daily profit and loss of an account; UNSET_DOUBLE means "not available". The
// unrealized and realized parts exist from server versions 129 and 135 on, so always here.
struct Pnl {
  int32_t req_id = 0;
  double daily_pnl = 0;
  std::optional<double> unrealized_pnl;
  std::optional<double> realized_pnl;
  bool operator==(const Pnl&) const = default;
};

struct SymbolSamples {
  int32_t req_id = 0;
  std::vector<ContractDescription> descriptions;
  bool operator==(const SymbolSamples&) const = default;
};

struct ContractData {
  int32_t req_id = 0;
  ContractDetails details;
  bool operator==(const ContractData&) const = default;
};

struct ContractDataEnd {
  int32_t req_id = 0;
  bool operator==(const ContractDataEnd&) const = default;
};

struct CurrentTime {
  int64_t time = 0;  // seconds since 1970
  bool operator==(const CurrentTime&) const = default;
};

struct CurrentTimeInMillis {
  int64_t time_ms = 0;
  bool operator==(const CurrentTimeInMillis&) const = default;
};

using Incoming = std::variant<OpenOrder, OpenOrderEnd, OrderStatus, ExecutionData, ExecutionDataEnd,
                              CommissionReport, ErrorMessage, NextValidId, ManagedAccounts, AccountSummary,
                              AccountSummaryEnd, PositionData, PositionEnd, Pnl, SymbolSamples, ContractData,
                              ContractDataEnd, CurrentTime, CurrentTimeInMillis, MarketDataMessage>;

// The protocol name of a message kind ("OPEN_ORDER", ...), for diagnostics.
const char* message_name(const Incoming& message);

}  // namespace tollvane::tws
