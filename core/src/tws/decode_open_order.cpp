// OPEN_ORDER, the longest message of the protocol. From server version 145 on it carries
// no message version; every older gate is therefore open, and the gates that matter in
// 187..200 are the preview block (195) and the fields appended at 189, 193, 198 and 199.
// Several fields are present only when an earlier field says so (delta-neutral order type,
// scale increment, hedge type, algo strategy, order type PEG BENCH, the list counts); a
// decoder that gets one of them wrong misreads everything after it.

#include "tws/contract_fields.hpp"
#include "tws/decoders.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws::detail {
namespace {

// Fills the leading, unconditional part of the order. The sequence of calls is the layout: adding,
// dropping or swapping a line shifts the fields read after it. The order_type stored here is used
// again by read_conditions_and_adjustments to decide whether the PEG BENCH fields exist.
void read_main_fields(FieldReader& r, Order& o) {
  r.string("action", o.action);
  o.total_quantity = r.decimal("totalQuantity");
  r.string("orderType", o.order_type);
  o.lmt_price = r.float64_or_unset("lmtPrice");
  o.aux_price = r.float64_or_unset("auxPrice");
  r.string("tif", o.tif);
  r.string("ocaGroup", o.oca_group);
  r.string("account", o.account);
  r.string("openClose", o.open_close);
  o.origin = r.int32("origin");
  r.string("orderRef", o.order_ref);
  o.client_id = r.int32("clientId");
  o.perm_id = r.int64("permId");
  o.outside_rth = r.boolean("outsideRth");
  o.hidden = r.boolean("hidden");
  o.discretionary_amt = r.float64("discretionaryAmt");
  r.string("goodAfterTime", o.good_after_time);
  // A retired field still takes up a slot on the wire, so it must be consumed although its value
  // goes nowhere.
  r.skip("sharesAllocation");  // deprecated
  r.string("faGroup", o.fa_group);
  r.string("faMethod", o.fa_method);
  r.string("faPercentage", o.fa_percentage);
  // faProfile was dropped at server version 177, below every version spoken here.
  r.string("modelCode", o.model_code);
  r.string("goodTillDate", o.good_till_date);
  r.string("rule80A", o.rule80a);
  o.percent_offset = r.float64_or_unset("percentOffset");
  r.string("settlingFirm", o.settling_firm);
  o.short_sale_slot = r.int32("shortSaleSlot");
  r.string("designatedLocation", o.designated_location);
  o.exempt_code = r.int32("exemptCode");
  o.auction_strategy = r.int32("auctionStrategy");
  o.starting_price = r.float64_or_unset("startingPrice");
  o.stock_ref_price = r.float64_or_unset("stockRefPrice");
  o.delta = r.float64_or_unset("delta");
  o.stock_range_lower = r.float64_or_unset("stockRangeLower");
  o.stock_range_upper = r.float64_or_unset("stockRangeUpper");
  o.display_size = r.int32("displaySize");
  o.block_order = r.boolean("blockOrder");
  o.sweep_to_fill = r.boolean("sweepToFill");
  o.all_or_none = r.boolean("allOrNone");
  o.min_qty = r.int32_or_unset("minQty");
  o.oca_type = r.int32("ocaType");
  r.skip("eTradeOnly");     // deprecated
  r.skip("firmQuoteOnly");  // deprecated
  r.skip("nbboPriceCap");   // deprecated
  o.parent_id = r.int32("parentId");
  o.trigger_method = r.int32("triggerMethod");
}

// Reads the volatility settings, the delta-neutral extras they may bring along, and the trailing
// and basis-point values. The fields from continuousUpdate on are sent in either case, so they
// must stay outside the conditional block.
void read_volatility_fields(FieldReader& r, Order& o) {
  o.volatility = r.float64_or_unset("volatility");
  o.volatility_type = r.int32("volatilityType");
  r.string("deltaNeutralOrderType", o.delta_neutral_order_type);
  o.delta_neutral_aux_price = r.float64_or_unset("deltaNeutralAuxPrice");
  // TWS writes "None" for ordinary orders: non-empty, so these fields are there.
  if (!o.delta_neutral_order_type.empty()) {
    // Eight fields, present or absent together. When deltaNeutralOrderType is empty, the next
    // field is already continuousUpdate, and a read here would take its value.
    o.delta_neutral_con_id = r.int32("deltaNeutralConId");
    r.string("deltaNeutralSettlingFirm", o.delta_neutral_settling_firm);
    r.string("deltaNeutralClearingAccount", o.delta_neutral_clearing_account);
    r.string("deltaNeutralClearingIntent", o.delta_neutral_clearing_intent);
    r.string("deltaNeutralOpenClose", o.delta_neutral_open_close);
    o.delta_neutral_short_sale = r.boolean("deltaNeutralShortSale");
    o.delta_neutral_short_sale_slot = r.int32("deltaNeutralShortSaleSlot");
    r.string("deltaNeutralDesignatedLocation", o.delta_neutral_designated_location);
  }
  o.continuous_update = r.boolean("continuousUpdate");
  o.reference_price_type = r.int32("referencePriceType");
  // Interim value: read_conditions_and_adjustments assigns the same member again. The read is
  // still needed here to step over the field.
  o.trail_stop_price = r.float64_or_unset("trailStopPrice");
  o.trailing_percent = r.float64_or_unset("trailingPercent");
  o.basis_points = r.float64_or_unset("basisPoints");
  o.basis_points_type = r.int32_or_unset("basisPointsType");
}

// Reads three lists, each led by its own count: the legs into the contract, then the leg prices
// and routing parameters into the order. The counts are read even for an order without legs.
void read_combo_fields(FieldReader& r, Contract& c, Order& o) {
  r.string("comboLegsDescrip", c.combo_legs_descrip);
  // The second argument matches the number of fields one element takes: a leg reads eight, so two
  // legs consume 16 fields after the count. Change it together with the loop body. The lists below
  // pass 1 for a price and 2 for a tag/value pair on the same principle.
  const int32_t legs = r.count("comboLegsCount", 8);
  // Testing ok() on each round ends the loop after a failed read, so a bad field does not lead to
  // a long run of meaningless elements.
  for (int32_t i = 0; i < legs && r.ok(); ++i) {
    ComboLeg leg;
    leg.con_id = r.int32("comboLeg.conId");
    leg.ratio = r.int32("comboLeg.ratio");
    r.string("comboLeg.action", leg.action);
    r.string("comboLeg.exchange", leg.exchange);
    leg.open_close = r.int32("comboLeg.openClose");
    leg.short_sale_slot = r.int32("comboLeg.shortSaleSlot");
    r.string("comboLeg.designatedLocation", leg.designated_location);
    leg.exempt_code = r.int32("comboLeg.exemptCode");
    c.combo_legs.push_back(std::move(leg));
  }
  const int32_t leg_prices = r.count("orderComboLegsCount", 1);
  for (int32_t i = 0; i < leg_prices && r.ok(); ++i) {
    o.order_combo_leg_prices.push_back(r.float64_or_unset("orderComboLeg.price"));
  }
  const int32_t params = r.count("smartComboRoutingParamsCount", 2);
  for (int32_t i = 0; i < params && r.ok(); ++i) {
    TagValue param;
    r.string("smartComboRoutingParam.tag", param.tag);
    r.string("smartComboRoutingParam.value", param.value);
    o.smart_combo_routing_params.push_back(std::move(param));
  }
}

// Reads four optional groups with different triggers: a positive scale increment, a non-empty
// hedge type, a presence flag for the delta-neutral contract and a non-empty algo strategy. Each
// trigger is itself a field sent ahead of its group, so it must be read before it can be tested.
void read_scale_hedge_algo_fields(FieldReader& r, Contract& c, Order& o) {
  o.scale_init_level_size = r.int32_or_unset("scaleInitLevelSize");
  o.scale_subs_level_size = r.int32_or_unset("scaleSubsLevelSize");
  o.scale_price_increment = r.float64_or_unset("scalePriceIncrement");
  // An increment of 0.05 brings seven more fields; 0, a negative number or the unset marker brings
  // none, and the next field is then hedgeType. write_volatility_and_scale applies the same test
  // when sending.
  if (!is_unset(o.scale_price_increment) && o.scale_price_increment > 0) {
    o.scale_price_adjust_value = r.float64_or_unset("scalePriceAdjustValue");
    o.scale_price_adjust_interval = r.int32_or_unset("scalePriceAdjustInterval");
    o.scale_profit_offset = r.float64_or_unset("scaleProfitOffset");
    o.scale_auto_reset = r.boolean("scaleAutoReset");
    o.scale_init_position = r.int32_or_unset("scaleInitPosition");
    o.scale_init_fill_qty = r.int32_or_unset("scaleInitFillQty");
    o.scale_random_percent = r.boolean("scaleRandomPercent");
  }
  r.string("hedgeType", o.hedge_type);
  if (!o.hedge_type.empty()) r.string("hedgeParam", o.hedge_param);
  o.opt_out_smart_routing = r.boolean("optOutSmartRouting");
  r.string("clearingAccount", o.clearing_account);
  r.string("clearingIntent", o.clearing_intent);
  o.not_held = r.boolean("notHeld");
  // The flag is a field of its own and is consumed either way. Three more follow when it is true;
  // otherwise delta_neutral_contract keeps its default.
  if (r.boolean("deltaNeutralContractPresent")) {
    DeltaNeutralContract dn;
    dn.con_id = r.int32("deltaNeutralContract.conId");
    dn.delta = r.float64("deltaNeutralContract.delta");
    dn.price = r.float64("deltaNeutralContract.price");
    c.delta_neutral_contract = dn;
  }
  r.string("algoStrategy", o.algo_strategy);
  // With an empty strategy even the parameter count is missing, so it must be read inside this
  // block. A strategy with two parameters takes 1 + 2 * 2 = 5 fields after its name.
  if (!o.algo_strategy.empty()) {
    const int32_t params = r.count("algoParamsCount", 2);
    for (int32_t i = 0; i < params && r.ok(); ++i) {
      TagValue param;
      r.string("algoParam.tag", param.tag);
      r.string("algoParam.value", param.value);
      o.algo_params.push_back(std::move(param));
    }
  }
  o.solicited = r.boolean("solicited");
  o.what_if = r.boolean("whatIf");
}

// Fills the status, margin and commission values that sit between the order's algo fields and its
// conditions. The first nine margin figures are kept as text, while the outside-RTH ones are
// parsed as numbers.
void read_order_state(FieldReader& r, int server_version, OrderState& s) {
  r.string("status", s.status);
  r.string("initMarginBefore", s.init_margin_before);
  r.string("maintMarginBefore", s.maint_margin_before);
  r.string("equityWithLoanBefore", s.equity_with_loan_before);
  r.string("initMarginChange", s.init_margin_change);
  r.string("maintMarginChange", s.maint_margin_change);
  r.string("equityWithLoanChange", s.equity_with_loan_change);
  r.string("initMarginAfter", s.init_margin_after);
  r.string("maintMarginAfter", s.maint_margin_after);
  r.string("equityWithLoanAfter", s.equity_with_loan_after);
  s.commission_and_fees = r.float64_or_unset("commissionAndFees");
  s.min_commission_and_fees = r.float64_or_unset("minCommissionAndFees");
  s.max_commission_and_fees = r.float64_or_unset("maxCommissionAndFees");
  r.string("commissionAndFeesCurrency", s.commission_and_fees_currency);
  // This block sits in the middle of the message, ahead of warningText, so a wrong gate shifts
  // what follows as well. When open it takes 13 fields including the allocation count, plus seven
  // for each allocation: two allocations make 13 + 14 = 27.
  if (server_version >= gate::FULL_ORDER_PREVIEW_FIELDS) {
    r.string("marginCurrency", s.margin_currency);
    s.init_margin_before_outside_rth = r.float64_or_unset("initMarginBeforeOutsideRTH");
    s.maint_margin_before_outside_rth = r.float64_or_unset("maintMarginBeforeOutsideRTH");
    s.equity_with_loan_before_outside_rth = r.float64_or_unset("equityWithLoanBeforeOutsideRTH");
    s.init_margin_change_outside_rth = r.float64_or_unset("initMarginChangeOutsideRTH");
    s.maint_margin_change_outside_rth = r.float64_or_unset("maintMarginChangeOutsideRTH");
    s.equity_with_loan_change_outside_rth = r.float64_or_unset("equityWithLoanChangeOutsideRTH");
    s.init_margin_after_outside_rth = r.float64_or_unset("initMarginAfterOutsideRTH");
    s.maint_margin_after_outside_rth = r.float64_or_unset("maintMarginAfterOutsideRTH");
    s.equity_with_loan_after_outside_rth = r.float64_or_unset("equityWithLoanAfterOutsideRTH");
    s.suggested_size = r.decimal("suggestedSize");
    r.string("rejectReason", s.reject_reason);
    const int32_t allocations = r.count("orderAllocationsCount", 7);
    for (int32_t i = 0; i < allocations && r.ok(); ++i) {
      OrderAllocation allocation;
      r.string("orderAllocation.account", allocation.account);
      allocation.position = r.decimal("orderAllocation.position");
      allocation.position_desired = r.decimal("orderAllocation.positionDesired");
      allocation.position_after = r.decimal("orderAllocation.positionAfter");
      allocation.desired_alloc_qty = r.decimal("orderAllocation.desiredAllocQty");
      allocation.allowed_alloc_qty = r.decimal("orderAllocation.allowedAllocQty");
      allocation.is_monetary = r.boolean("orderAllocation.isMonetary");
      s.order_allocations.push_back(std::move(allocation));
    }
  }
  r.string("warningText", s.warning_text);
}

// Reads one condition, whose length depends on its type: counting type and conjunction, Time and
// Margin take four fields, Execution five, Volume and PercentChange six, Price seven.
// write_condition sends the same shapes, so the two must change together.
OrderCondition read_condition(FieldReader& r) {
  OrderCondition condition;
  condition.type = r.int32("condition.type");
  // A conjunction other than "a" counts as or; write_condition sends "o" for that.
  condition.is_conjunction_and = r.string("condition.conjunction") == "a";
  switch (condition.type) {
    case OrderCondition::Execution:
      r.string("condition.secType", condition.sec_type);
      r.string("condition.exchange", condition.exchange);
      r.string("condition.symbol", condition.symbol);
      break;
    case OrderCondition::Price:
    case OrderCondition::Volume:
    case OrderCondition::PercentChange:
      condition.is_more = r.boolean("condition.isMore");
      r.string("condition.value", condition.value);
      condition.con_id = r.int32("condition.conId");
      r.string("condition.exchange", condition.exchange);
      if (condition.type == OrderCondition::Price)
        condition.trigger_method = r.int32("condition.triggerMethod");
      break;
    case OrderCondition::Time:
    case OrderCondition::Margin:
      condition.is_more = r.boolean("condition.isMore");
      r.string("condition.value", condition.value);
      break;
    default:
      // Without the type the condition's length is unknown, so nothing after it can be read.
      r.fail_field("condition.type", "is not a known condition type");
  }
  return condition;
}

// Reads the randomize flags, the PEG BENCH block, the conditions and the adjusted-order values. It
// relies on read_main_fields having stored order_type, since the type is not repeated at this
// point.
void read_conditions_and_adjustments(FieldReader& r, Order& o) {
  o.randomize_size = r.boolean("randomizeSize");
  o.randomize_price = r.boolean("randomizePrice");
  // Five fields, tied to the exact text "PEG BENCH"; for another order type the next field is
  // conditionsCount.
  if (o.order_type == "PEG BENCH") {
    o.reference_contract_id = r.int32("referenceContractId");
    o.is_pegged_change_amount_decrease = r.boolean("isPeggedChangeAmountDecrease");
    o.pegged_change_amount = r.float64("peggedChangeAmount");
    o.reference_change_amount = r.float64("referenceChangeAmount");
    r.string("referenceExchangeId", o.reference_exchange_id);
  }
  // Conditions vary in length, so 4 is the size of the shortest (Time or Margin), not an exact
  // size as in the other lists.
  const int32_t conditions = r.count("conditionsCount", 4);
  // The two flags after the list are present just when it has an entry. With a count of 0 the next
  // field is adjustedOrderType.
  if (conditions > 0) {
    for (int32_t i = 0; i < conditions && r.ok(); ++i) o.conditions.push_back(read_condition(r));
    o.conditions_ignore_rth = r.boolean("conditionsIgnoreRth");
    o.conditions_cancel_order = r.boolean("conditionsCancelOrder");
  }
  r.string("adjustedOrderType", o.adjusted_order_type);
  o.trigger_price = r.float64_or_unset("triggerPrice");
  o.trail_stop_price = r.float64_or_unset("trailStopPrice");  // sent a second time; this one counts
  o.lmt_price_offset = r.float64_or_unset("lmtPriceOffset");
  o.adjusted_stop_price = r.float64_or_unset("adjustedStopPrice");
  o.adjusted_stop_limit_price = r.float64_or_unset("adjustedStopLimitPrice");
  o.adjusted_trailing_amount = r.float64_or_unset("adjustedTrailingAmount");
  o.adjustable_trailing_unit = r.int32("adjustableTrailingUnit");
}

void read_tail(FieldReader& r, int server_version, Order& o) {
  r.string("softDollarTier.name", o.soft_dollar_tier.name);
  r.string("softDollarTier.value", o.soft_dollar_tier.value);
  r.string("softDollarTier.displayName", o.soft_dollar_tier.display_name);
  o.cash_qty = r.float64_or_unset("cashQty");
  o.dont_use_auto_price_for_hedge = r.boolean("dontUseAutoPriceForHedge");
  o.is_oms_container = r.boolean("isOmsContainer");
  o.discretionary_up_to_limit_price = r.boolean("discretionaryUpToLimitPrice");
  o.use_price_mgmt_algo = r.boolean("usePriceMgmtAlgo");
  o.duration = r.int32_or_unset("duration");
  o.post_to_ats = r.int32_or_unset("postToAts");
  o.auto_cancel_parent = r.boolean("autoCancelParent");
  o.min_trade_qty = r.int32_or_unset("minTradeQty");
  o.min_compete_size = r.int32_or_unset("minCompeteSize");
  o.compete_against_best_offset = r.float64_or_unset("competeAgainstBestOffset");
  o.mid_offset_at_whole = r.float64_or_unset("midOffsetAtWhole");
  o.mid_offset_at_half = r.float64_or_unset("midOffsetAtHalf");
  r.string("customerAccount", o.customer_account);
  o.professional_customer = r.boolean("professionalCustomer");
  r.string("bondAccruedInterest", o.bond_accrued_interest);
  // The gates rise in the order the fields are sent, so an older server's message simply stops
  // earlier. At version 195, by the thresholds named at the top, includeOvernight, extOperator and
  // manualOrderIndicator are read, while submitter and imbalanceOnly are not.
  if (server_version >= gate::INCLUDE_OVERNIGHT) o.include_overnight = r.boolean("includeOvernight");
  if (server_version >= gate::CME_TAGGING_IN_OPEN_ORDER) {
    r.string("extOperator", o.ext_operator);
    o.manual_order_indicator = r.int32_or_unset("manualOrderIndicator");
  }
  if (server_version >= gate::SUBMITTER) r.string("submitter", o.submitter);
  if (server_version >= gate::IMBALANCE_ONLY) o.imbalance_only = r.boolean("imbalanceOnly");
}

}  // namespace

// Runs the section readers in wire order, each starting where the previous one stopped, so the
// calls cannot be rearranged. Nothing is checked between sections; a failure stays in the reader
// for decode_message to find. The record must arrive default-constructed: lists are appended to
// and the fields of absent blocks are left untouched, so old contents would show through.
void decode_open_order(FieldReader& r, int server_version, OpenOrder& message) {
  message.order.order_id = r.int32("orderId");
  read_contract_head(r, message.contract);
  read_main_fields(r, message.order);
  read_volatility_fields(r, message.order);
  read_combo_fields(r, message.contract, message.order);
  read_scale_hedge_algo_fields(r, message.contract, message.order);
  read_order_state(r, server_version, message.order_state);
  read_conditions_and_adjustments(r, message.order);
  read_tail(r, server_version, message.order);
}

}  // namespace tollvane::tws::detail
