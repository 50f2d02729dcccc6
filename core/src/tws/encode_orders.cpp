// PLACE_ORDER and CANCEL_ORDER.
//
// PLACE_ORDER sends every order field in a fixed order, with blocks that appear only when
// an earlier field asks for them (combo legs for BAG contracts, the delta-neutral extras,
// the scale extras, hedge parameter, delta-neutral contract, algo parameters, the PEG BENCH
// / PEG BEST / PEG MID fields, conditions). Inside 187..200 the layout moves at 187..189
// (two placeholder fields that 190 removes again), 189, 192 and 199.

#include <cmath>

#include "tws/contract_fields.hpp"
#include "tws/encode.hpp"
#include "tws/field_writer.hpp"

namespace tollvane::tws {
namespace {

// Writes the order id, the shared contract fields and the security id pair. The pair is added here
// because encode_req_mkt_data also uses write_contract_fields and does not send it.
void write_contract(MessageWriter& w, int32_t order_id, const Contract& c) {
  w.integer(order_id);
  write_contract_fields(w, c);
  w.text("security id type", c.sec_id_type).text("security id", c.sec_id);
}

// Writes a count and then the pairs, so an empty list goes out as a single 0 and three pairs as
// seven fields. A caller that must send nothing at all has to skip the call, as
// write_hedge_clearing_algo does for an empty algo strategy.
void write_tag_values(MessageWriter& w, const std::vector<TagValue>& values) {
  w.integer(static_cast<int64_t>(values.size()));
  for (const auto& value : values) w.text("tag", value.tag).text("value", value.value);
}

// Called for BAG contracts alone. Each of the three lists carries its own count, written even at
// 0: two legs with no prices or routing parameters make 1 + 2 * 8 + 1 + 1 = 19 fields.
void write_combo_block(MessageWriter& w, const Contract& c, const Order& o) {
  w.integer(static_cast<int64_t>(c.combo_legs.size()));
  for (const auto& leg : c.combo_legs) {
    w.integer(leg.con_id)
        .integer(leg.ratio)
        .text("combo leg action", leg.action)
        .text("combo leg exchange", leg.exchange)
        .integer(leg.open_close)
        .integer(leg.short_sale_slot)
        .text("combo leg designated location", leg.designated_location)
        .integer(leg.exempt_code);
  }
  w.integer(static_cast<int64_t>(o.order_combo_leg_prices.size()));
  // An unset price still takes a slot, written empty, so the prices after it keep their positions.
  for (double price : o.order_combo_leg_prices) w.number_or_empty(price);
  write_tag_values(w, o.smart_combo_routing_params);
}

// The order of these calls is the wire layout, and it differs from the one read_main_fields uses
// for OPEN_ORDER: here transmit and parent_id follow the order reference, there clientId and
// permId do. A position copied from the decoder would shift the fields behind it.
void write_main_fields(MessageWriter& w, const Order& o) {
  w.text("action", o.action)
      .decimal(o.total_quantity)
      .text("order type", o.order_type)
      .number_or_empty(o.lmt_price)
      .number_or_empty(o.aux_price)
      .text("time in force", o.tif)
      .text("OCA group", o.oca_group)
      .text("account", o.account)
      .text("open/close", o.open_close)
      .integer(o.origin)
      .text("order reference", o.order_ref)
      .boolean(o.transmit)
      .integer(o.parent_id)
      .boolean(o.block_order)
      .boolean(o.sweep_to_fill)
      .integer(o.display_size)
      .integer(o.trigger_method)
      .boolean(o.outside_rth)
      .boolean(o.hidden);
}

void write_extended_fields(MessageWriter& w, const Order& o) {
  w.empty();  // sharesAllocation, deprecated
  // IB's encoder keeps this field's integer default, so a whole amount goes out as "0".
  if (o.discretionary_amt == std::floor(o.discretionary_amt) && std::abs(o.discretionary_amt) < 1e15) {
    // A value of 5.0 is sent from here as 5, while 0.25 goes to the other branch. The 1e15 bound
    // keeps the cast inside the int64_t range and also turns away infinity, which equals its own
    // floor; NaN fails the equality and is left to number() too.
    w.integer(static_cast<int64_t>(o.discretionary_amt));
  } else {
    w.number(o.discretionary_amt);
  }
  w.text("good after time", o.good_after_time)
      .text("good till date", o.good_till_date)
      .text("FA group", o.fa_group)
      .text("FA method", o.fa_method)
      .text("FA percentage", o.fa_percentage)
      .text("model code", o.model_code)
      .integer(o.short_sale_slot)
      .text("designated location", o.designated_location)
      .integer(o.exempt_code)
      .integer(o.oca_type)
      .text("rule 80A", o.rule80a)
      .text("settling firm", o.settling_firm)
      .boolean(o.all_or_none)
      .integer_or_empty(o.min_qty)
      .number_or_empty(o.percent_offset)
      .boolean(false)  // eTradeOnly, deprecated
      .boolean(false)  // firmQuoteOnly, deprecated
      .empty()         // nbboPriceCap, deprecated
      .integer(o.auction_strategy)
      .number_or_empty(o.starting_price)
      .number_or_empty(o.stock_ref_price)
      .number_or_empty(o.delta)
      .number_or_empty(o.stock_range_lower)
      .number_or_empty(o.stock_range_upper)
      .boolean(o.override_percentage_constraints);
}

// Each conditional block follows the field that announces it, and its test must agree with what
// the receiver derives from that field. If the two differ, the values behind the block are read
// from the wrong slots.
void write_volatility_and_scale(MessageWriter& w, const Order& o) {
  w.number_or_empty(o.volatility)
      .integer_or_empty(o.volatility_type)
      .text("delta-neutral order type", o.delta_neutral_order_type)
      .number_or_empty(o.delta_neutral_aux_price);
  // Same test as in read_volatility_fields: a non-empty type, the text "None" included, is
  // followed by these eight fields.
  if (!o.delta_neutral_order_type.empty()) {
    w.integer(o.delta_neutral_con_id)
        .text("delta-neutral settling firm", o.delta_neutral_settling_firm)
        .text("delta-neutral clearing account", o.delta_neutral_clearing_account)
        .text("delta-neutral clearing intent", o.delta_neutral_clearing_intent)
        .text("delta-neutral open/close", o.delta_neutral_open_close)
        .boolean(o.delta_neutral_short_sale)
        .integer(o.delta_neutral_short_sale_slot)
        .text("delta-neutral designated location", o.delta_neutral_designated_location);
  }
  w.boolean(o.continuous_update)
      .integer_or_empty(o.reference_price_type)
      .number_or_empty(o.trail_stop_price)
      .number_or_empty(o.trailing_percent)
      .integer_or_empty(o.scale_init_level_size)
      .integer_or_empty(o.scale_subs_level_size)
      .number_or_empty(o.scale_price_increment);
  // An increment of 0.5 adds seven fields; 0, a negative or an unset one adds none, and the extras
  // stored in the order are then not sent.
  if (!is_unset(o.scale_price_increment) && o.scale_price_increment > 0) {
    w.number_or_empty(o.scale_price_adjust_value)
        .integer_or_empty(o.scale_price_adjust_interval)
        .number_or_empty(o.scale_profit_offset)
        .boolean(o.scale_auto_reset)
        .integer_or_empty(o.scale_init_position)
        .integer_or_empty(o.scale_init_fill_qty)
        .boolean(o.scale_random_percent);
  }
  // Outside the scale test: these three are sent for orders without scale extras too.
  w.text("scale table", o.scale_table)
      .text("active start time", o.active_start_time)
      .text("active stop time", o.active_stop_time);
}

void write_hedge_clearing_algo(MessageWriter& w, const Contract& c, const Order& o) {
  w.text("hedge type", o.hedge_type);
  if (!o.hedge_type.empty()) w.text("hedge parameter", o.hedge_param);
  w.boolean(o.opt_out_smart_routing)
      .text("clearing account", o.clearing_account)
      .text("clearing intent", o.clearing_intent)
      .boolean(o.not_held);
  write_delta_neutral_contract(w, c);
  w.text("algo strategy", o.algo_strategy);
  // With no strategy not even a count goes out, and algo_params is ignored.
  if (!o.algo_strategy.empty()) write_tag_values(w, o.algo_params);
  w.text("algo id", o.algo_id).boolean(o.what_if);
  // The options share one field, each closed by a semicolon: a=1 and b=2 become "a=1;b=2;", and no
  // options give an empty text.
  std::string misc_options;
  for (const auto& option : o.order_misc_options) misc_options += option.tag + "=" + option.value + ";";
  w.text("order options", misc_options)
      .boolean(o.solicited)
      .boolean(o.randomize_size)
      .boolean(o.randomize_price);
}

// Counterpart of read_condition: the type goes first because it tells the receiver which fields
// follow. Execution returns early, having no is_more flag or value; the others share that pair,
// and Price, Volume and PercentChange add con_id and exchange after it.
void write_condition(MessageWriter& w, const OrderCondition& condition) {
  w.integer(condition.type).text("condition conjunction", condition.is_conjunction_and ? "a" : "o");
  if (condition.type == OrderCondition::Execution) {
    w.text("condition security type", condition.sec_type)
        .text("condition exchange", condition.exchange)
        .text("condition symbol", condition.symbol);
    return;
  }
  w.boolean(condition.is_more).text("condition value", condition.value);
  if (condition.type == OrderCondition::Price || condition.type == OrderCondition::Volume ||
      condition.type == OrderCondition::PercentChange) {
    w.integer(condition.con_id).text("condition exchange", condition.exchange);
    if (condition.type == OrderCondition::Price) w.integer(condition.trigger_method);
  }
}

void write_pegs_conditions_adjustments(MessageWriter& w, const Order& o) {
  // The order type was already sent by write_main_fields, so the receiver knows whether to expect
  // these five fields.
  if (o.order_type == "PEG BENCH") {
    w.integer(o.reference_contract_id)
        .boolean(o.is_pegged_change_amount_decrease)
        .number(o.pegged_change_amount)
        .number(o.reference_change_amount)
        .text("reference exchange", o.reference_exchange_id);
  }
  w.integer(static_cast<int64_t>(o.conditions.size()));
  // The count is sent in either case, the two flags just when there is a condition;
  // read_conditions_and_adjustments reads them back on the same rule.
  if (!o.conditions.empty()) {
    for (const auto& condition : o.conditions) write_condition(w, condition);
    w.boolean(o.conditions_ignore_rth).boolean(o.conditions_cancel_order);
  }
  // IB's encoder writes these unset prices as the largest double, not as empty fields.
  w.text("adjusted order type", o.adjusted_order_type)
      .number(o.trigger_price)
      .number(o.lmt_price_offset)
      .number(o.adjusted_stop_price)
      .number(o.adjusted_stop_limit_price)
      .number(o.adjusted_trailing_amount)
      .integer(o.adjustable_trailing_unit)
      .text("external operator", o.ext_operator)
      .text("soft dollar tier name", o.soft_dollar_tier.name)
      .text("soft dollar tier value", o.soft_dollar_tier.value)
      .number(o.cash_qty)
      .text("MiFID II decision maker", o.mifid2_decision_maker)
      .text("MiFID II decision algo", o.mifid2_decision_algo)
      .text("MiFID II execution trader", o.mifid2_execution_trader)
      .text("MiFID II execution algo", o.mifid2_execution_algo)
      .boolean(o.dont_use_auto_price_for_hedge)
      .boolean(o.is_oms_container)
      .boolean(o.discretionary_up_to_limit_price)
      .optional_boolean(o.use_price_mgmt_algo)
      .integer(o.duration)
      .integer(o.post_to_ats)
      .boolean(o.auto_cancel_parent)
      .text("advanced error override", o.advanced_error_override)
      .text("manual order time", o.manual_order_time);
}

void write_routing_extras(MessageWriter& w, const Contract& c, const Order& o) {
  // Depends on the contract's exchange, not on the order type, so it can come together with either
  // peg block below.
  if (c.exchange == "IBKRATS") w.integer_or_empty(o.min_trade_qty);
  bool mid_offsets = false;
  // A PEG BEST order with an offset of 0.02 sends two fields, with +infinity four; PEG MID sends
  // the two mid offsets alone. isinf() is true for -infinity as well, hence the extra sign test.
  if (o.order_type == "PEG BEST") {
    w.integer_or_empty(o.min_compete_size).number_or_empty(o.compete_against_best_offset);
    // An offset of +infinity means "up to mid", which then needs the mid offsets.
    mid_offsets = std::isinf(o.compete_against_best_offset) && o.compete_against_best_offset > 0;
  } else if (o.order_type == "PEG MID") {
    mid_offsets = true;
  }
  if (mid_offsets) w.number_or_empty(o.mid_offset_at_whole).number_or_empty(o.mid_offset_at_half);
}

}  // namespace

// Builds the payload section by section in wire order. The helpers append to one writer and report
// nothing themselves; the string or the error comes from finish() at the end.
Result<std::string> encode_place_order(int server_version, int32_t order_id, const Contract& contract,
                                       const Order& order) {
  MessageWriter w(out::PLACE_ORDER);
  write_contract(w, order_id, contract);
  write_main_fields(w, order);
  if (contract.sec_type == "BAG") write_combo_block(w, contract, order);
  write_extended_fields(w, order);
  write_volatility_and_scale(w, order);
  write_hedge_clearing_algo(w, contract, order);
  write_pegs_conditions_adjustments(w, order);
  write_routing_extras(w, contract, order);
  w.text("customer account", order.customer_account).boolean(order.professional_customer);
  // Half-open range: with the gates at 187 and 190, versions 187 to 189 get the two placeholders
  // and 190 does not. They precede include_overnight, so version 189 sends both the placeholders
  // and that flag.
  if (server_version >= gate::RFQ_FIELDS && server_version < gate::UNDO_RFQ_FIELDS) {
    w.empty().integer(UNSET_INTEGER);  // placeholders of the short-lived RFQ fields
  }
  if (server_version >= gate::INCLUDE_OVERNIGHT) w.boolean(order.include_overnight);
  if (server_version >= gate::CME_TAGGING_FIELDS) w.integer(order.manual_order_indicator);
  if (server_version >= gate::IMBALANCE_ONLY) w.boolean(order.imbalance_only);
  return w.finish();
}

// The layout changes with the version. At 188 the fields after the message id are 1, order id,
// cancel time and three placeholders; at 195 they are order id, cancel time, external operator and
// indicator, without the leading 1.
Result<std::string> encode_cancel_order(int server_version, int32_t order_id, const OrderCancel& cancel) {
  MessageWriter w(out::CANCEL_ORDER);
  if (server_version < gate::CME_TAGGING_FIELDS) w.integer(1);
  w.integer(order_id).text("manual order cancel time", cancel.manual_order_cancel_time);
  if (server_version >= gate::RFQ_FIELDS && server_version < gate::UNDO_RFQ_FIELDS) {
    w.empty().empty().integer(UNSET_INTEGER);  // placeholders of the short-lived RFQ fields
  }
  if (server_version >= gate::CME_TAGGING_FIELDS) {
    w.text("external operator", cancel.ext_operator).integer(cancel.manual_order_indicator);
  }
  return w.finish();
}

Result<std::string> encode_req_global_cancel(int server_version, const OrderCancel& cancel) {
  MessageWriter w(out::REQ_GLOBAL_CANCEL);
  // Unlike CANCEL_ORDER: no RFQ placeholders and no manual cancel time.
  if (server_version < gate::CME_TAGGING_FIELDS) {
    // Below the gate the payload is just the message id and this 1; the contents of cancel are not
    // sent.
    w.integer(1);
  } else {
    w.text("external operator", cancel.ext_operator).integer(cancel.manual_order_indicator);
  }
  return w.finish();
}

}  // namespace tollvane::tws
