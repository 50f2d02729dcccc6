#pragma once
// Orders as the TWS API describes them: what PLACE_ORDER sends and OPEN_ORDER reports,
// and the order state that comes with an open order. Member names follow IB's published
// field names in snake case; every default is IB's default, so an Order with only action,
// quantity and type set is a plain order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tws/contract.hpp"
#include "tws/decimal.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws {

// One condition of a conditional order. Which members count depends on `type`:
// Execution uses sec_type, exchange and symbol; every other type uses is_more and value;
// Price, Volume and PercentChange add con_id and exchange; Price adds trigger_method.
struct OrderCondition {
  enum Type : int32_t { Price = 1, Time = 3, Margin = 4, Execution = 5, Volume = 6, PercentChange = 7 };

  int32_t type = Price;
  bool is_conjunction_and = true;  // "a" (and) or "o" (or) on the wire
  bool is_more = false;
  std::string value;
  int32_t con_id = 0;
  std::string exchange;
  int32_t trigger_method = 0;
  std::string sec_type;
  std::string symbol;

  bool operator==(const OrderCondition&) const = default;
};

struct SoftDollarTier {
  std::string name;
  std::string value;
  std::string display_name;
  bool operator==(const SoftDollarTier&) const = default;
};

struct Order {
  // Identification.
  int32_t order_id = 0;
  int32_t client_id = 0;
  int64_t perm_id = 0;

  // The main fields.
  std::string action;  // BUY / SELL / SSHORT
  Decimal total_quantity;
  std::string order_type;  // MKT, LMT, STP, ...
  double lmt_price = UNSET_DOUBLE;
  double aux_price = UNSET_DOUBLE;

  // Extended fields.
  std::string tif;  // DAY, GTC, IOC, ...
  std::string active_start_time;
  std::string active_stop_time;
  std::string oca_group;
  int32_t oca_type = 0;
  std::string order_ref;
  bool transmit = true;
  int32_t parent_id = 0;
  bool block_order = false;
  bool sweep_to_fill = false;
  int32_t display_size = 0;
  int32_t trigger_method = 0;
  bool outside_rth = false;
  bool hidden = false;
  std::string good_after_time;
  std::string good_till_date;
  std::string rule80a;
  bool all_or_none = false;
  int32_t min_qty = UNSET_INTEGER;
  double percent_offset = UNSET_DOUBLE;
  bool override_percentage_constraints = false;
  double trail_stop_price = UNSET_DOUBLE;
  double trailing_percent = UNSET_DOUBLE;

  // Financial advisors.
  std::string fa_group;
  std::string fa_method;
  std::string fa_percentage;

  // Institutional fields.
  std::string open_close;
  int32_t origin = 0;  // 0 customer, 1 firm
  int32_t short_sale_slot = 0;
  std::string designated_location;
  int32_t exempt_code = -1;

  // Smart routing.
  double discretionary_amt = 0;
  bool opt_out_smart_routing = false;

  // Box orders.
  int32_t auction_strategy = 0;
  double starting_price = UNSET_DOUBLE;
  double stock_ref_price = UNSET_DOUBLE;
  double delta = UNSET_DOUBLE;

  // Pegged-to-stock and volatility orders.
  double stock_range_lower = UNSET_DOUBLE;
  double stock_range_upper = UNSET_DOUBLE;
  bool randomize_price = false;
  bool randomize_size = false;

  // Volatility orders.
  double volatility = UNSET_DOUBLE;
  int32_t volatility_type = UNSET_INTEGER;
  std::string delta_neutral_order_type;
  double delta_neutral_aux_price = UNSET_DOUBLE;
  int32_t delta_neutral_con_id = 0;
  std::string delta_neutral_settling_firm;
  std::string delta_neutral_clearing_account;
  std::string delta_neutral_clearing_intent;
  std::string delta_neutral_open_close;
  bool delta_neutral_short_sale = false;
  int32_t delta_neutral_short_sale_slot = 0;
  std::string delta_neutral_designated_location;
  bool continuous_update = false;
  int32_t reference_price_type = UNSET_INTEGER;

  // Combo orders.
  double basis_points = UNSET_DOUBLE;
  int32_t basis_points_type = UNSET_INTEGER;

  // Scale orders.
  int32_t scale_init_level_size = UNSET_INTEGER;
  int32_t scale_subs_level_size = UNSET_INTEGER;
  double scale_price_increment = UNSET_DOUBLE;
  double scale_price_adjust_value = UNSET_DOUBLE;
  int32_t scale_price_adjust_interval = UNSET_INTEGER;
  double scale_profit_offset = UNSET_DOUBLE;
  bool scale_auto_reset = false;
  int32_t scale_init_position = UNSET_INTEGER;
  int32_t scale_init_fill_qty = UNSET_INTEGER;
  bool scale_random_percent = false;
  std::string scale_table;

  // Hedge orders.
  std::string hedge_type;
  std::string hedge_param;

  // Clearing.
  std::string account;
  std::string settling_firm;
  std::string clearing_account;
  std::string clearing_intent;

  // Algorithmic orders.
  std::string algo_strategy;
  std::vector<TagValue> algo_params;
  std::vector<TagValue> smart_combo_routing_params;
  std::string algo_id;

  // What-if.
  bool what_if = false;

  // Not held.
  bool not_held = false;
  bool solicited = false;

  std::string model_code;

  // Combo legs: one price per leg (unset allowed).
  std::vector<double> order_combo_leg_prices;
  std::vector<TagValue> order_misc_options;

  // Pegged-to-benchmark orders.
  int32_t reference_contract_id = 0;
  double pegged_change_amount = 0;
  bool is_pegged_change_amount_decrease = false;
  double reference_change_amount = 0;
  std::string reference_exchange_id;
  std::string adjusted_order_type;
  double trigger_price = UNSET_DOUBLE;
  double adjusted_stop_price = UNSET_DOUBLE;
  double adjusted_stop_limit_price = UNSET_DOUBLE;
  double adjusted_trailing_amount = UNSET_DOUBLE;
  int32_t adjustable_trailing_unit = 0;
  double lmt_price_offset = UNSET_DOUBLE;

  std::vector<OrderCondition> conditions;
  bool conditions_cancel_order = false;
  bool conditions_ignore_rth = false;

  std::string ext_operator;
  SoftDollarTier soft_dollar_tier;
  double cash_qty = UNSET_DOUBLE;

  std::string mifid2_decision_maker;
  std::string mifid2_decision_algo;
  std::string mifid2_execution_trader;
  std::string mifid2_execution_algo;

  bool dont_use_auto_price_for_hedge = false;
  bool is_oms_container = false;
  bool discretionary_up_to_limit_price = false;

  std::optional<bool> use_price_mgmt_algo;  // unset is sent as an empty field
  int32_t duration = UNSET_INTEGER;
  int32_t post_to_ats = UNSET_INTEGER;
  bool auto_cancel_parent = false;
  std::string advanced_error_override;
  std::string manual_order_time;
  int32_t min_trade_qty = UNSET_INTEGER;
  int32_t min_compete_size = UNSET_INTEGER;
  double compete_against_best_offset = UNSET_DOUBLE;  // +infinity means "up to mid"
  double mid_offset_at_whole = UNSET_DOUBLE;
  double mid_offset_at_half = UNSET_DOUBLE;
  std::string customer_account;
  bool professional_customer = false;
  std::string bond_accrued_interest;
  bool include_overnight = false;
  int32_t manual_order_indicator = UNSET_INTEGER;
  std::string submitter;
  bool imbalance_only = false;

  bool operator==(const Order&) const = default;
};

// One line of the allocation preview of an order (server version 195 and later).
struct OrderAllocation {
  std::string account;
  Decimal position;
  Decimal position_desired;
  Decimal position_after;
  Decimal desired_alloc_qty;
  Decimal allowed_alloc_qty;
  bool is_monetary = false;
  bool operator==(const OrderAllocation&) const = default;
};

struct OrderState {
  std::string status;  // PreSubmitted, Submitted, Filled, Cancelled, Inactive, ...
  std::string init_margin_before;
  std::string maint_margin_before;
  std::string equity_with_loan_before;
  std::string init_margin_change;
  std::string maint_margin_change;
  std::string equity_with_loan_change;
  std::string init_margin_after;
  std::string maint_margin_after;
  std::string equity_with_loan_after;
  double commission_and_fees = UNSET_DOUBLE;
  double min_commission_and_fees = UNSET_DOUBLE;
  double max_commission_and_fees = UNSET_DOUBLE;
  std::string commission_and_fees_currency;
  std::string margin_currency;
  double init_margin_before_outside_rth = UNSET_DOUBLE;
  double maint_margin_before_outside_rth = UNSET_DOUBLE;
  double equity_with_loan_before_outside_rth = UNSET_DOUBLE;
  double init_margin_change_outside_rth = UNSET_DOUBLE;
  double maint_margin_change_outside_rth = UNSET_DOUBLE;
  double equity_with_loan_change_outside_rth = UNSET_DOUBLE;
  double init_margin_after_outside_rth = UNSET_DOUBLE;
  double maint_margin_after_outside_rth = UNSET_DOUBLE;
  double equity_with_loan_after_outside_rth = UNSET_DOUBLE;
  Decimal suggested_size;
  std::string reject_reason;
  std::vector<OrderAllocation> order_allocations;
  std::string warning_text;

  bool operator==(const OrderState&) const = default;
};

}  // namespace tollvane::tws
