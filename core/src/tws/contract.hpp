#pragma once
// Contracts as the TWS API describes them: the instrument of an order, a position or an
// execution, and the contract details and descriptions that lookups return. Member names
// follow IB's published field names in snake case; defaults are IB's defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tws/decimal.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws {

struct TagValue {
  std::string tag;
  std::string value;
  bool operator==(const TagValue&) const = default;
};

struct ComboLeg {
  int32_t con_id = 0;
  int32_t ratio = 0;
  std::string action;  // BUY / SELL / SSHORT
  std::string exchange;
  int32_t open_close = 0;
  int32_t short_sale_slot = 0;
  std::string designated_location;
  int32_t exempt_code = -1;
  bool operator==(const ComboLeg&) const = default;
};

struct DeltaNeutralContract {
  int32_t con_id = 0;
  double delta = 0;
  double price = 0;
  bool operator==(const DeltaNeutralContract&) const = default;
};

struct Contract {
  int32_t con_id = 0;
  std::string symbol;
  std::string sec_type;  // STK, OPT, FUT, CASH, ... (IB's security type codes)
  std::string last_trade_date_or_contract_month;
  std::string last_trade_date;
  double strike = UNSET_DOUBLE;  // unset is sent as an empty field
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  bool include_expired = false;
  std::string sec_id_type;
  std::string sec_id;
  std::string description;
  std::string issuer_id;
  std::string combo_legs_descrip;
  std::vector<ComboLeg> combo_legs;  // BAG contracts only
  std::optional<DeltaNeutralContract> delta_neutral_contract;

  bool operator==(const Contract&) const = default;
};

// A stock traded through IB's smart routing in US dollars: security type "STK",
// exchange "SMART", currency "USD", every other field at its default.
Contract stock_contract(std::string symbol);

// The name of a security type code ("STK" -> "Stock", "CASH" -> "ForexPair", ...); a code
// without a name gives Other("<code>").
std::string security_type_name(std::string_view sec_type);

// One entry of a matching-symbols reply.
struct ContractDescription {
  Contract contract;  // con_id, symbol, sec_type, primary_exchange, currency, description, issuer_id
  std::vector<std::string> derivative_sec_types;
  bool operator==(const ContractDescription&) const = default;
};

struct IneligibilityReason {
  std::string id;
  std::string description;
  bool operator==(const IneligibilityReason&) const = default;
};

// Extra fields of mutual funds (security type FUND).
struct FundData {
  std::string fund_name;
  std::string fund_family;
  std::string fund_type;
  std::string fund_front_load;
  std::string fund_back_load;
  std::string fund_back_load_time_interval;
  std::string fund_management_fee;
  bool fund_closed = false;
  bool fund_closed_for_new_investors = false;
  bool fund_closed_for_new_money = false;
  std::string fund_notify_amount;
  std::string fund_minimum_initial_purchase;
  std::string fund_subsequent_minimum_purchase;
  std::string fund_blue_sky_states;
  std::string fund_blue_sky_territories;
  std::string fund_distribution_policy_indicator;
  std::string fund_asset_type;
  bool operator==(const FundData&) const = default;
};

struct ContractDetails {
  Contract contract;
  std::string market_name;
  double min_tick = 0;
  std::string order_types;      // comma-separated
  std::string valid_exchanges;  // comma-separated
  int32_t price_magnifier = 0;
  int32_t under_con_id = 0;
  std::string long_name;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::string trading_hours;  // entries separated by ';'
  std::string liquid_hours;
  std::string ev_rule;
  int32_t ev_multiplier = 0;
  std::vector<TagValue> sec_id_list;
  int32_t agg_group = 0;
  std::string under_symbol;
  std::string under_sec_type;
  std::string market_rule_ids;
  std::string real_expiration_date;
  std::string last_trade_time;
  std::string stock_type;
  Decimal min_size;
  Decimal size_increment;
  Decimal suggested_size_increment;
  std::optional<FundData> fund;  // FUND contracts only
  std::vector<IneligibilityReason> ineligibility_reasons;

  bool operator==(const ContractDetails&) const = default;
};

}  // namespace tollvane::tws
