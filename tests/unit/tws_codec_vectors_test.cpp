// The codec against the reference vectors: captured and derived incoming messages decode
// to their expected values, and the encoder reproduces IB's own encoder byte for byte.
// The vectors are read at run time from tests/data/tws-vectors in the source tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tws/decode.hpp"
#include "tws/encode.hpp"
#include "tws/framing.hpp"
#include "tws/handshake.hpp"
#include "tws_vectors.hpp"

namespace tollvane::tws {
namespace {

using nlohmann::json;

json load(const std::string& name) {
  return test::load_tws_vectors(name);
}

using test::to_hex;

// --- Decoded structs as the vectors name their values -------------------------------------

json dec(const Decimal& d) {
  // A set decimal is compared as text, so an expected value must match the exact spelling that
  // text() gives. An unset one becomes a marker string, which no numeric expected value can equal.
  return d.is_set() ? json(d.text()) : json("UNSET_DECIMAL");
}

// Writes into an object the caller already holds and leaves its other keys alone. The dotted names
// are literal keys of one flat object, not nested objects, so the expected side has to be flat
// too. Open orders, executions, contract details and positions share it; symbol samples use keys
// without the prefix and build their own.
void put_contract(json& j, const Contract& c) {
  j["contract.conId"] = c.con_id;
  j["contract.symbol"] = c.symbol;
  j["contract.secType"] = c.sec_type;
  j["contract.lastTradeDateOrContractMonth"] = c.last_trade_date_or_contract_month;
  j["contract.lastTradeDate"] = c.last_trade_date;
  j["contract.strike"] = c.strike;
  j["contract.right"] = c.right;
  j["contract.multiplier"] = c.multiplier;
  j["contract.exchange"] = c.exchange;
  j["contract.primaryExchange"] = c.primary_exchange;
  j["contract.currency"] = c.currency;
  j["contract.localSymbol"] = c.local_symbol;
  j["contract.tradingClass"] = c.trading_class;
  j["contract.comboLegsDescrip"] = c.combo_legs_descrip;
}

// Each key is spelled as the vectors spell it, while the value comes straight from the decoded
// struct. A key that is left out here fails only when a vector expects it, with "decoded form
// lacks"; a key that no vector mentions does no harm, because expect_subset() ignores extras.
// Numeric fields that were never set show up as their raw sentinel, such as UNSET_INTEGER for
// manualOrderIndicator below version 193.
json flatten(const OpenOrder& m) {
  json j;
  put_contract(j, m.contract);
  const Order& o = m.order;
  j["order.orderId"] = o.order_id;
  j["order.action"] = o.action;
  j["order.totalQuantity"] = dec(o.total_quantity);
  j["order.orderType"] = o.order_type;
  j["order.lmtPrice"] = o.lmt_price;
  j["order.auxPrice"] = o.aux_price;
  j["order.tif"] = o.tif;
  j["order.ocaGroup"] = o.oca_group;
  j["order.account"] = o.account;
  j["order.openClose"] = o.open_close;
  j["order.origin"] = o.origin;
  j["order.orderRef"] = o.order_ref;
  j["order.clientId"] = o.client_id;
  j["order.permId"] = o.perm_id;
  j["order.outsideRth"] = o.outside_rth;
  j["order.hidden"] = o.hidden;
  j["order.discretionaryAmt"] = o.discretionary_amt;
  j["order.goodAfterTime"] = o.good_after_time;
  j["order.faGroup"] = o.fa_group;
  j["order.faMethod"] = o.fa_method;
  j["order.faPercentage"] = o.fa_percentage;
  j["order.modelCode"] = o.model_code;
  j["order.goodTillDate"] = o.good_till_date;
  j["order.rule80A"] = o.rule80a;
  j["order.percentOffset"] = o.percent_offset;
  j["order.settlingFirm"] = o.settling_firm;
  j["order.shortSaleSlot"] = o.short_sale_slot;
  j["order.designatedLocation"] = o.designated_location;
  j["order.exemptCode"] = o.exempt_code;
  j["order.auctionStrategy"] = o.auction_strategy;
  j["order.startingPrice"] = o.starting_price;
  j["order.stockRefPrice"] = o.stock_ref_price;
  j["order.delta"] = o.delta;
  j["order.stockRangeLower"] = o.stock_range_lower;
  j["order.stockRangeUpper"] = o.stock_range_upper;
  j["order.displaySize"] = o.display_size;
  j["order.blockOrder"] = o.block_order;
  j["order.sweepToFill"] = o.sweep_to_fill;
  j["order.allOrNone"] = o.all_or_none;
  j["order.minQty"] = o.min_qty;
  j["order.ocaType"] = o.oca_type;
  j["order.parentId"] = o.parent_id;
  j["order.triggerMethod"] = o.trigger_method;
  j["order.volatility"] = o.volatility;
  j["order.volatilityType"] = o.volatility_type;
  j["order.deltaNeutralOrderType"] = o.delta_neutral_order_type;
  j["order.deltaNeutralAuxPrice"] = o.delta_neutral_aux_price;
  j["order.deltaNeutralConId"] = o.delta_neutral_con_id;
  j["order.deltaNeutralSettlingFirm"] = o.delta_neutral_settling_firm;
  j["order.deltaNeutralClearingAccount"] = o.delta_neutral_clearing_account;
  j["order.deltaNeutralClearingIntent"] = o.delta_neutral_clearing_intent;
  j["order.deltaNeutralOpenClose"] = o.delta_neutral_open_close;
  j["order.deltaNeutralShortSale"] = o.delta_neutral_short_sale;
  j["order.deltaNeutralShortSaleSlot"] = o.delta_neutral_short_sale_slot;
  j["order.deltaNeutralDesignatedLocation"] = o.delta_neutral_designated_location;
  j["order.continuousUpdate"] = o.continuous_update;
  j["order.referencePriceType"] = o.reference_price_type;
  j["order.trailStopPrice"] = o.trail_stop_price;
  j["order.trailingPercent"] = o.trailing_percent;
  j["order.basisPoints"] = o.basis_points;
  j["order.basisPointsType"] = o.basis_points_type;
  j["order.scaleInitLevelSize"] = o.scale_init_level_size;
  j["order.scaleSubsLevelSize"] = o.scale_subs_level_size;
  j["order.scalePriceIncrement"] = o.scale_price_increment;
  j["order.hedgeType"] = o.hedge_type;
  j["order.optOutSmartRouting"] = o.opt_out_smart_routing;
  j["order.clearingAccount"] = o.clearing_account;
  j["order.clearingIntent"] = o.clearing_intent;
  j["order.notHeld"] = o.not_held;
  j["order.algoStrategy"] = o.algo_strategy;
  j["order.solicited"] = o.solicited;
  j["order.whatIf"] = o.what_if;
  // Mixing order and order state keys has no effect on the result: expect_subset() looks values up
  // by key, so the sequence of these assignments need not follow the wire layout.
  const OrderState& s = m.order_state;
  j["orderState.status"] = s.status;
  j["orderState.initMarginBefore"] = s.init_margin_before;
  j["orderState.maintMarginBefore"] = s.maint_margin_before;
  j["orderState.equityWithLoanBefore"] = s.equity_with_loan_before;
  j["orderState.initMarginChange"] = s.init_margin_change;
  j["orderState.maintMarginChange"] = s.maint_margin_change;
  j["orderState.equityWithLoanChange"] = s.equity_with_loan_change;
  j["orderState.initMarginAfter"] = s.init_margin_after;
  j["orderState.maintMarginAfter"] = s.maint_margin_after;
  j["orderState.equityWithLoanAfter"] = s.equity_with_loan_after;
  j["orderState.commissionAndFees"] = s.commission_and_fees;
  j["orderState.minCommissionAndFees"] = s.min_commission_and_fees;
  j["orderState.maxCommissionAndFees"] = s.max_commission_and_fees;
  j["orderState.commissionAndFeesCurrency"] = s.commission_and_fees_currency;
  j["orderState.marginCurrency"] = s.margin_currency;
  j["orderState.initMarginBeforeOutsideRTH"] = s.init_margin_before_outside_rth;
  j["orderState.maintMarginBeforeOutsideRTH"] = s.maint_margin_before_outside_rth;
  j["orderState.equityWithLoanBeforeOutsideRTH"] = s.equity_with_loan_before_outside_rth;
  j["orderState.initMarginChangeOutsideRTH"] = s.init_margin_change_outside_rth;
  j["orderState.maintMarginChangeOutsideRTH"] = s.maint_margin_change_outside_rth;
  j["orderState.equityWithLoanChangeOutsideRTH"] = s.equity_with_loan_change_outside_rth;
  j["orderState.initMarginAfterOutsideRTH"] = s.init_margin_after_outside_rth;
  j["orderState.maintMarginAfterOutsideRTH"] = s.maint_margin_after_outside_rth;
  j["orderState.equityWithLoanAfterOutsideRTH"] = s.equity_with_loan_after_outside_rth;
  // Goes through dec(), so a message without this field yields "UNSET_DECIMAL" here. The gate test
  // relies on that for versions below 195.
  j["orderState.suggestedSize"] = dec(s.suggested_size);
  j["orderState.rejectReason"] = s.reject_reason;
  j["orderState.warningText"] = s.warning_text;
  j["order.randomizeSize"] = o.randomize_size;
  j["order.randomizePrice"] = o.randomize_price;
  j["order.adjustedOrderType"] = o.adjusted_order_type;
  j["order.triggerPrice"] = o.trigger_price;
  j["order.lmtPriceOffset"] = o.lmt_price_offset;
  j["order.adjustedStopPrice"] = o.adjusted_stop_price;
  j["order.adjustedStopLimitPrice"] = o.adjusted_stop_limit_price;
  j["order.adjustedTrailingAmount"] = o.adjusted_trailing_amount;
  j["order.adjustableTrailingUnit"] = o.adjustable_trailing_unit;
  // The tier becomes one array of three strings, compared by position, so name, value and display
  // name have to stay in this order.
  j["order.softDollarTier"] =
      json::array({o.soft_dollar_tier.name, o.soft_dollar_tier.value, o.soft_dollar_tier.display_name});
  j["order.cashQty"] = o.cash_qty;
  j["order.dontUseAutoPriceForHedge"] = o.dont_use_auto_price_for_hedge;
  j["order.isOmsContainer"] = o.is_oms_container;
  j["order.discretionaryUpToLimitPrice"] = o.discretionary_up_to_limit_price;
  // An absent value is flattened to false, so a comparison cannot tell "not sent" from an explicit
  // false.
  j["order.usePriceMgmtAlgo"] = o.use_price_mgmt_algo.value_or(false);
  j["order.duration"] = o.duration;
  j["order.postToAts"] = o.post_to_ats;
  j["order.autoCancelParent"] = o.auto_cancel_parent;
  j["order.minTradeQty"] = o.min_trade_qty;
  j["order.minCompeteSize"] = o.min_compete_size;
  j["order.competeAgainstBestOffset"] = o.compete_against_best_offset;
  j["order.midOffsetAtWhole"] = o.mid_offset_at_whole;
  j["order.midOffsetAtHalf"] = o.mid_offset_at_half;
  j["order.customerAccount"] = o.customer_account;
  j["order.professionalCustomer"] = o.professional_customer;
  j["order.bondAccruedInterest"] = o.bond_accrued_interest;
  j["order.includeOvernight"] = o.include_overnight;
  j["order.extOperator"] = o.ext_operator;
  j["order.manualOrderIndicator"] = o.manual_order_indicator;
  j["order.submitter"] = o.submitter;
  j["order.imbalanceOnly"] = o.imbalance_only;
  return j;
}

// nlohmann::json turns a braced list into an object only when each element is a pair that starts
// with a string. An element of another shape would turn the whole list into an array, and
// expect_subset() would then fail its object check.
json flatten(const OrderStatus& m) {
  return {{"orderId", m.order_id},
          {"status", m.status},
          {"filled", dec(m.filled)},
          {"remaining", dec(m.remaining)},
          {"avgFillPrice", m.avg_fill_price},
          {"permId", m.perm_id},
          {"parentId", m.parent_id},
          {"lastFillPrice", m.last_fill_price},
          {"clientId", m.client_id},
          {"whyHeld", m.why_held},
          {"mktCapPrice", m.mkt_cap_price}};
}

json flatten(const ExecutionData& m) {
  json j;
  j["reqId"] = m.req_id;
  // The order id is stored inside the execution struct but goes under a key without the
  // "execution." prefix, next to reqId.
  j["orderId"] = m.execution.order_id;
  put_contract(j, m.contract);
  const Execution& e = m.execution;
  j["execution.execId"] = e.exec_id;
  j["execution.time"] = e.time;
  j["execution.acctNumber"] = e.acct_number;
  j["execution.exchange"] = e.exchange;
  j["execution.side"] = e.side;
  j["execution.shares"] = dec(e.shares);
  j["execution.price"] = e.price;
  j["execution.permId"] = e.perm_id;
  j["execution.clientId"] = e.client_id;
  j["execution.liquidation"] = e.liquidation;
  j["execution.cumQty"] = dec(e.cum_qty);
  j["execution.avgPrice"] = e.avg_price;
  j["execution.orderRef"] = e.order_ref;
  j["execution.evRule"] = e.ev_rule;
  j["execution.evMultiplier"] = e.ev_multiplier;
  j["execution.modelCode"] = e.model_code;
  j["execution.lastLiquidity"] = e.last_liquidity;
  j["execution.pendingPriceRevision"] = e.pending_price_revision;
  j["execution.submitter"] = e.submitter;
  return j;
}

json flatten(const ContractData& m) {
  json j;
  const ContractDetails& d = m.details;
  // The contract sits inside the details, yet its keys are the same "contract." ones as in the
  // other messages.
  put_contract(j, d.contract);
  j["reqId"] = m.req_id;
  j["marketName"] = d.market_name;
  j["minTick"] = d.min_tick;
  j["orderTypes"] = d.order_types;
  j["validExchanges"] = d.valid_exchanges;
  j["priceMagnifier"] = d.price_magnifier;
  j["underConId"] = d.under_con_id;
  j["longName"] = d.long_name;
  j["contractMonth"] = d.contract_month;
  j["industry"] = d.industry;
  j["category"] = d.category;
  j["subcategory"] = d.subcategory;
  j["timeZoneId"] = d.time_zone_id;
  j["tradingHours"] = d.trading_hours;
  j["liquidHours"] = d.liquid_hours;
  j["evRule"] = d.ev_rule;
  j["evMultiplier"] = d.ev_multiplier;
  // Starting from an explicit empty array matters when there are no ids: the key then holds [] and
  // matches an expected empty list. Without it the key would be missing and the comparison would
  // fail.
  j["secIdList"] = json::array();
  // Since the target is an array, the two strings are appended as one nested array. Two ids give
  // [[tag, value], [tag, value]], and their order has to match the vector.
  for (const auto& id : d.sec_id_list) j["secIdList"].push_back({id.tag, id.value});
  j["aggGroup"] = d.agg_group;
  j["underSymbol"] = d.under_symbol;
  j["underSecType"] = d.under_sec_type;
  j["marketRuleIds"] = d.market_rule_ids;
  j["realExpirationDate"] = d.real_expiration_date;
  j["lastTradeTime"] = d.last_trade_time;
  j["stockType"] = d.stock_type;
  j["minSize"] = dec(d.min_size);
  j["sizeIncrement"] = dec(d.size_increment);
  j["suggestedSizeIncrement"] = dec(d.suggested_size_increment);
  // Same rule as for secIdList: an empty list must appear as [] and not as a missing key. Entries
  // are [id, description] pairs.
  j["ineligibilityReasonList"] = json::array();
  for (const auto& r : d.ineligibility_reasons) j["ineligibilityReasonList"].push_back({r.id, r.description});
  return j;
}

// Gives one object per description, in the order received. The comparison goes by index, so the
// same contracts in another order would fail.
json flatten(const SymbolSamples& m) {
  json list = json::array();
  for (const auto& d : m.descriptions) {
    list.push_back({{"conId", d.contract.con_id},
                    {"symbol", d.contract.symbol},
                    {"secType", d.contract.sec_type},
                    {"primaryExchange", d.contract.primary_exchange},
                    {"currency", d.contract.currency},
                    {"derivativeSecTypes", d.derivative_sec_types},
                    {"description", d.contract.description},
                    {"issuerId", d.contract.issuer_id}});
  }
  return {{"reqId", m.req_id}, {"contractDescriptions", list}};
}

json flatten(const PositionData& m) {
  json j;
  put_contract(j, m.contract);
  j["account"] = m.account;
  j["position"] = dec(m.position);
  j["avgCost"] = m.avg_cost;
  return j;
}

json flatten(const ErrorMessage& m) {
  return {{"id", m.id},
          {"errorCode", m.code},
          {"errorString", m.text},
          {"advancedOrderRejectJson", m.advanced_order_reject_json},
          {"errorTime", m.error_time_ms}};
}

json flatten(const CommissionReport& m) {
  return {{"execId", m.exec_id},    {"commissionAndFees", m.commission_and_fees},
          {"currency", m.currency}, {"realizedPNL", m.realized_pnl},
          {"yield_", m.yield},      {"yieldRedemptionDate", m.yield_redemption_date}};
}

// Puts the split account list back into the single comma-separated string that the vectors hold.
// The separator is added only once something has been written, so accounts A and B give "A,B", one
// account gives no comma, and an empty list gives "".
json flatten(const ManagedAccounts& m) {
  std::string joined;
  for (const auto& account : m.accounts) joined += (joined.empty() ? "" : ",") + account;
  return {{"accountsList", joined}};
}

// The two optional values become -1 when absent, so an expected -1 matches an absent value as well
// as a real -1. The daily value has no such fallback.
json flatten(const Pnl& m) {
  return {{"reqId", m.req_id},
          {"dailyPnL", m.daily_pnl},
          {"unrealizedPnL", m.unrealized_pnl.value_or(-1)},
          {"realizedPnL", m.realized_pnl.value_or(-1)}};
}

json flatten(const AccountSummary& m) {
  return {{"reqId", m.req_id},
          {"account", m.account},
          {"tag", m.tag},
          {"value", m.value},
          {"currency", m.currency}};
}

json flatten(const NextValidId& m) {
  return {{"orderId", m.order_id}};
}
json flatten(const AccountSummaryEnd& m) {
  return {{"reqId", m.req_id}};
}
json flatten(const ContractDataEnd& m) {
  return {{"reqId", m.req_id}};
}
json flatten(const ExecutionDataEnd& m) {
  return {{"reqId", m.req_id}};
}
// Both time messages use the key "time", but this one carries the time field and the next one
// time_ms. The units are not converted, so the expected number has to be in the unit of its own
// message.
json flatten(const CurrentTime& m) {
  return {{"time", m.time}};
}
json flatten(const CurrentTimeInMillis& m) {
  return {{"time", m.time_ms}};
}
// Returns an empty object, not a default-constructed json. The default is null, and
// expect_subset() would reject it at its is_object() check even if the vector expects nothing but
// a version.
json flatten(const OpenOrderEnd&) {
  return json::object();
}
json flatten(const PositionEnd&) {
  return json::object();
}
json flatten(const MarketDataMessage& m) {  // no market-data vectors here; see tws_market_data_codec_test
  return {{"reqId", m.req_id}};
}

// The generic lambda is instantiated for each alternative of Incoming, and overload resolution
// picks the matching flatten(). A new message type therefore needs its own overload above, even if
// no vector uses it, or this call will not compile.
json flatten_any(const Incoming& message) {
  return std::visit([](const auto& m) { return flatten(m); }, message);
}

// Every expected value must be in the decoded form and equal to it (numbers by value).
void expect_subset(const json& expected, const json& actual, const std::string& path) {
  // Walks the expected value and looks up its counterpart in the decoded one, so extra decoded
  // keys go unnoticed. The path grows with each level and ends in a dot: the first part of the
  // tier is reported at "order.softDollarTier.0.". A failed ASSERT returns only from the current
  // call, so the callers carry on with their remaining keys or elements.
  if (expected.is_object()) {
    ASSERT_TRUE(actual.is_object()) << path;
    for (const auto& [key, value] : expected.items()) {
      // The empty path limits the exception to the top level of a message; a "version" key deeper
      // down would still be compared.
      if (path.empty() && key == "version") continue;  // message versions are read, not kept
      // Checked before at(), which throws on a missing key and would end the whole test. The
      // failure is recorded here instead, and the other keys of this object are then left
      // unchecked.
      ASSERT_TRUE(actual.contains(key)) << "decoded form lacks " << path << key;
      expect_subset(value, actual.at(key), path + key + ".");
    }
  } else if (expected.is_array()) {
    ASSERT_TRUE(actual.is_array()) << path;
    // Arrays must match in full, unlike objects, where extras pass. The check also keeps actual[i]
    // below within bounds, as the loop runs over the expected size.
    ASSERT_EQ(expected.size(), actual.size()) << path;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      expect_subset(expected[i], actual[i], path + std::to_string(i) + ".");
    }
  } else {
    // nlohmann::json compares integers and floating-point numbers by value, so 5 equals 5.0. There
    // is no tolerance for doubles, and a number never equals a string with the same digits.
    EXPECT_EQ(expected, actual) << "at " << path;
  }
}

// Problems in decoding are thrown because the function returns a message, and the ASSERT macros
// work only in functions that return void. GoogleTest turns an uncaught exception into a test
// failure, and the handshake test uses the throw as its signal.
Incoming decode_fields(const json& fields, int server_version) {
  // Through the real framing: frame the fields, cut the frame, split it, decode it.
  std::string payload;
  // The NUL ends each field instead of separating fields, so an empty field still takes up its
  // place: "4" and "" become the three bytes '4', NUL, NUL. It has to be the character '\0'; the
  // string literal "\0" would append nothing.
  for (const auto& field : fields) payload += field.get<std::string>() + '\0';
  FrameDecoder decoder;
  decoder.feed(frame(payload));
  auto cut = decoder.next();
  EXPECT_TRUE(cut && *cut);
  auto split = split_fields(**cut);
  EXPECT_TRUE(split.has_value());
  auto decoded = decode_message(*split, server_version);
  // The result has two layers. The outer one fails with an error when the fields cannot be
  // decoded; the inner one is empty when the message id is not one the decoder handles. Both are
  // turned into exceptions with different texts.
  if (!decoded) throw std::runtime_error(decoded.error().message);
  if (!*decoded) throw std::runtime_error("message id not handled");
  return **decoded;
}

// The lowest version in 187..200 at which the capture has its proper number of fields.
std::optional<int> version_in_range(const json& vector) {
  // Clips each range to the supported versions and keeps the smallest start. A range 100..190
  // becomes 187..190 and offers 187; 195..200 offers 195; 100..176 becomes 187..176, which is
  // empty and is passed over. The ranges may come in any order, and the result stays empty if none
  // overlaps.
  std::optional<int> best;
  for (const auto& range : vector.at("consistent_server_versions_100_200")) {
    const int low = std::max(range[0].get<int>(), MIN_SERVER_VERSION);
    const int high = std::min(range[1].get<int>(), MAX_SERVER_VERSION);
    if (low <= high && (!best || low < *best)) best = low;
  }
  return best;
}

TEST(TwsVectors, CapturedIncomingMessagesDecodeToTheirExpectedValues) {
  const json file = load("incoming_fixtures.json");
  int decoded = 0;
  for (const auto& vector : file.at("vectors")) {
    const auto version = version_in_range(vector);
    // Skipped captures leave no failure behind, which is why the number of decoded ones is checked
    // after the loop.
    if (!version) continue;  // a capture whose layout predates 187
    SCOPED_TRACE(vector.at("id").get<std::string>() + " at " + std::to_string(*version));
    const Incoming message = decode_fields(vector.at("fields"), *version);
    // Checks which type was decoded before comparing values, since several messages flatten to the
    // same lone reqId key and could not be told apart by content.
    EXPECT_STREQ(message_name(message), vector.at("message_name").get<std::string>().c_str());
    expect_subset(vector.at("expected"), flatten_any(message), "");
    ++decoded;
  }
  EXPECT_GE(decoded, 20);  // the set has 21 such captures; guards against a wrong path or filter
}

// Nothing is filtered here: each vector is decoded at 200. An exception from decode_fields() ends
// the test at that vector, while a mismatch found by expect_subset() lets the loop go on to the
// next.
TEST(TwsVectors, SyntheticServerVersion200MessagesDecodeToTheirExpectedValues) {
  const json file = load("incoming_synthetic_sv200.json");
  for (const auto& vector : file.at("vectors")) {
    SCOPED_TRACE(vector.at("id").get<std::string>());
    const Incoming message = decode_fields(vector.at("fields"), 200);
    expect_subset(vector.at("expected"), flatten_any(message), "");
  }
}

TEST(TwsVectors, OpenOrderGatesInsideTheRange) {
  // The sv-200 OPEN_ORDER cut back to the layout of each gate inside 187..200: fields that a
  // version lacks are removed (by their position at 200) and must then decode as defaults,
  // while every other value stays as expected. A gate placed one field off shifts them all.
  struct Gate {
    int below;                         // the fields exist from this version on
    std::vector<std::size_t> indices;  // their positions at 200
    std::vector<std::string> keys;     // their expected keys
  };
  // Positions are zero-based and refer to the full layout at 200, whichever other fields are
  // removed. Positions and keys are not paired one to one: the 195 entry removes 13 fields but
  // names 12 keys. A new gate needs an entry here, and any field inserted into the layout shifts
  // the positions after it.
  const std::vector<Gate> gates = {
      {189, {151}, {"order.includeOvernight"}},
      {193, {152, 153}, {"order.extOperator", "order.manualOrderIndicator"}},
      {195,
       {107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119},
       {"orderState.marginCurrency", "orderState.initMarginBeforeOutsideRTH",
        "orderState.maintMarginBeforeOutsideRTH", "orderState.equityWithLoanBeforeOutsideRTH",
        "orderState.initMarginChangeOutsideRTH", "orderState.maintMarginChangeOutsideRTH",
        "orderState.equityWithLoanChangeOutsideRTH", "orderState.initMarginAfterOutsideRTH",
        "orderState.maintMarginAfterOutsideRTH", "orderState.equityWithLoanAfterOutsideRTH",
        "orderState.suggestedSize", "orderState.rejectReason"}},
      {198, {154}, {"order.submitter"}},
      {199, {155}, {"order.imbalanceOnly"}},
  };
  const json file = load("incoming_synthetic_sv200.json");
  const json& vector = file.at("vectors").at(0);
  // The positions above fit only this one message, so the test stops if the first vector in the
  // file is something else.
  ASSERT_EQ(vector.at("message_name"), "OPEN_ORDER");
  // Runs through all 14 versions and not just the gate versions, so both sides of each gate are
  // covered: 188 must lack includeOvernight and 189 must have it.
  for (int sv = MIN_SERVER_VERSION; sv <= MAX_SERVER_VERSION; ++sv) {
    SCOPED_TRACE(sv);
    json fields = json::array();
    // A fresh copy for each version, because the keys erased below must be back for the next one.
    json expected = vector.at("expected");
    std::vector<std::size_t> removed;
    for (const auto& gate : gates) {
      // The gate's version is the first that has the fields, so equality keeps them. At 194 the
      // gates 195, 198 and 199 apply and remove 13 + 1 + 1 = 15 fields; at 187 all five apply and
      // remove 18; at 200 none does.
      if (sv >= gate.below) continue;
      removed.insert(removed.end(), gate.indices.begin(), gate.indices.end());
      // A removed field decodes to its default, which would not match the value expected at 200,
      // so its key leaves the comparison.
      for (const auto& key : gate.keys) expected.erase(key);
    }
    for (std::size_t i = 0; i < vector.at("fields").size(); ++i) {
      // Filtering into a new array keeps i equal to the position at 200. Erasing in place would
      // move later fields down and make the remaining positions point at the wrong ones.
      if (std::find(removed.begin(), removed.end(), i) == removed.end())
        fields.push_back(vector.at("fields")[i]);
    }
    const Incoming message = decode_fields(fields, sv);
    const json actual = flatten_any(message);
    expect_subset(expected, actual, "");
    // The erased keys are no longer covered by expect_subset(), so these two defaults are checked
    // directly. Each limit is the version of the matching gate above and has to change along with
    // it.
    if (sv < 193) {
      EXPECT_EQ(actual["order.manualOrderIndicator"], UNSET_INTEGER);
    }
    if (sv < 195) {
      EXPECT_EQ(actual["orderState.suggestedSize"], "UNSET_DECIMAL");
    }
  }
}

// --- Outgoing ----------------------------------------------------------------------------

Contract aapl() {
  return stock_contract("AAPL");
}

Contract msft() {
  Contract c = stock_contract("MSFT");
  c.primary_exchange = "NASDAQ";
  return c;
}

Contract sap() {
  Contract c;
  c.con_id = 14204;
  c.symbol = "SAP";
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.primary_exchange = "IBIS";
  c.currency = "EUR";
  return c;
}

// Sets only the three fields that each order needs and leaves the rest at their defaults, which
// therefore also shape the encoded bytes. The quantity is passed as text and does not go through a
// double.
Order order(std::string action, std::string quantity, std::string type) {
  Order o;
  o.action = std::move(action);
  o.total_quantity = Decimal(std::move(quantity));
  o.order_type = std::move(type);
  return o;
}

using Builder = std::function<Result<std::string>(int)>;

// Maps a vector id without its version suffix to the call that should reproduce it. The builders
// take the server version so that one entry serves both 187 and 200; those whose encoder does not
// depend on it ignore the argument. The ids, accounts and prices have to be the ones in the vector
// file, since the output is compared byte by byte.
const std::map<std::string, Builder>& builders() {
  // Being static, the table is one object for all calls. The test compares an iterator from one
  // call with end() from another, which is valid only within the same map.
  static const std::map<std::string, Builder> table = {
      {"place_order_mkt_aapl",
       [](int sv) { return encode_place_order(sv, 1001, aapl(), order("BUY", "100", "MKT")); }},
      {"place_order_lmt_msft",
       [](int sv) {
         Order o = order("SELL", "25", "LMT");
         o.lmt_price = 150.25;
         o.tif = "GTC";
         o.account = "DU1234567";
         o.outside_rth = true;
         o.order_ref = "cli-1002";
         return encode_place_order(sv, 1002, msft(), o);
       }},
      {"place_order_lmt_fractional_sap",
       [](int sv) {
         Order o;
         o.action = "BUY";
         // The quantity starts as a double here, so this case also covers the conversion from
         // double to decimal text.
         o.total_quantity = Decimal::from_double(3.5);
         o.order_type = "LMT";
         // In double arithmetic this sum is 0.30000000000000004, not 0.3. It is written as a sum
         // so that the encoder has to print such a value exactly as the reference does; replacing
         // it with 0.3 would change the bytes.
         o.lmt_price = 0.1 + 0.2;
         o.tif = "DAY";
         return encode_place_order(sv, 7, sap(), o);
       }},
      {"cancel_order_default", [](int sv) { return encode_cancel_order(sv, 1002, OrderCancel{}); }},
      {"cancel_order_manual_time",
       [](int sv) {
         OrderCancel cancel;
         cancel.manual_order_cancel_time = "20260105-14:30:00";
         return encode_cancel_order(sv, 1003, cancel);
       }},
      {"req_contract_data_aapl", [](int sv) { return encode_req_contract_data(sv, 9001, aapl()); }},
      {"req_contract_data_es_fut",
       [](int sv) {
         Contract c;
         c.symbol = "ES";
         c.sec_type = "FUT";
         c.last_trade_date_or_contract_month = "202606";
         c.exchange = "CME";
         c.currency = "USD";
         // Set explicitly so that the encoded strike does not hang on the default of Contract.
         c.strike = 0.0;
         return encode_req_contract_data(sv, 9006, c);
       }},
      {"req_matching_symbols", [](int) { return encode_req_matching_symbols(9002, "AAP"); }},
      {"req_account_summary",
       [](int) {
         return encode_req_account_summary(9003, "All", "NetLiquidation,TotalCashValue,BuyingPower,$LEDGER");
       }},
      {"cancel_account_summary", [](int) { return encode_cancel_account_summary(9003); }},
      {"req_positions", [](int) { return encode_req_positions(); }},
      {"cancel_positions", [](int) { return encode_cancel_positions(); }},
      {"req_all_open_orders", [](int) { return encode_req_all_open_orders(); }},
      {"req_open_orders", [](int) { return encode_req_open_orders(); }},
      {"req_ids", [](int) { return encode_req_ids(-1); }},
      {"req_managed_accts", [](int) { return encode_req_managed_accounts(); }},
      {"req_pnl", [](int) { return encode_req_pnl(9004, "DU1234567", ""); }},
      {"cancel_pnl", [](int) { return encode_cancel_pnl(9004); }},
      {"req_current_time", [](int) { return encode_req_current_time(); }},
      {"start_api", [](int) { return encode_start_api(7, ""); }},
      {"req_executions_default_filter",
       [](int sv) { return encode_req_executions(sv, 9005, ExecutionFilter{}); }},
  };
  return table;
}

TEST(TwsVectors, OfficialEncoderOutputIsReproducedByteForByteAt187And200) {
  const json file = load("outgoing_derived_official.json");
  int compared = 0;
  for (const auto& vector : file.at("vectors")) {
    const int sv = vector.at("server_version");
    if (sv != 187 && sv != 200) continue;
    const std::string id = vector.at("id");
    SCOPED_TRACE(id);
    // Cuts at the last "_sv": "place_order_mkt_aapl_sv187" has it at position 20 and gives
    // "place_order_mkt_aapl". An id without the suffix is kept whole, because substr() with npos
    // runs to the end.
    const std::string key = id.substr(0, id.rfind("_sv"));
    auto builder = builders().find(key);
    // A vector without a builder fails here instead of being skipped, and the ASSERT stops before
    // the end iterator would be dereferenced.
    ASSERT_NE(builder, builders().end()) << "no encoder case for " << key;
    auto payload = builder->second(sv);
    ASSERT_TRUE(payload) << payload.error().message;
    // Compares the complete frame, so the header added by frame() is checked along with the
    // payload.
    EXPECT_EQ(to_hex(frame(*payload)), vector.at("wire_hex").get<std::string>());
    ++compared;
  }
  // An exact count, so adding or dropping a vector at 187 or 200 means changing this number too.
  EXPECT_EQ(compared, 26);  // 31 vectors, 5 of them at 176
}

// A vector describes one handshake and may hold any mix of the steps below, so each block runs
// only if its key is present. A key that is renamed in the data file would silently switch its
// block off.
TEST(TwsVectors, HandshakeBytes) {
  const json file = load("handshake.json");
  for (const auto& vector : file.at("vectors")) {
    SCOPED_TRACE(vector.at("id").get<std::string>());
    if (vector.contains("client_sends")) {
      const std::string text = vector.at("client_sends").at("text");
      // Takes the versions out of a text such as "v187..200". The first stoi() skips the one
      // leading character and stops at the dot, giving 187; the second starts two characters after
      // the position of "..", here at index 6, and gives 200.
      const int low = std::stoi(text.substr(1));
      const int high = std::stoi(text.substr(text.find("..") + 2));
      EXPECT_EQ(to_hex(client_greeting("", low, high)), vector.at("client_sends").at("bytes_hex"));
    }
    if (vector.contains("client_sends_with_connect_options")) {
      // Passes no versions, so the expected bytes must contain the default range of
      // client_greeting().
      EXPECT_EQ(to_hex(client_greeting("+PACEAPI")),
                vector.at("client_sends_with_connect_options").at("bytes_hex"));
    }
    if (vector.contains("then_client_sends_START_API")) {
      const json& start = vector.at("then_client_sends_START_API");
      auto payload = encode_start_api(start.at("expected").at("clientId"), "");
      ASSERT_TRUE(payload);
      // START_API is an ordinary message and needs frame() around its payload, whereas the
      // greeting above is compared exactly as client_greeting() returns it.
      EXPECT_EQ(to_hex(frame(*payload)), start.at("bytes_hex"));
    }
    if (vector.contains("server_replies")) {
      // Cut from the raw bytes; the captured version (173) lies below this client's range.
      const json& reply = vector.at("server_replies");
      std::string bytes;
      const std::string hex = reply.at("bytes_hex");
      // Each pair of hex digits becomes one byte: "0a" gives 10, and "ff" gives 255, which the
      // cast stores as the same bit pattern in a char. The text needs an even number of digits,
      // with no spaces between the pairs.
      for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      FrameDecoder decoder;
      decoder.feed(bytes);
      auto cut = decoder.next();
      ASSERT_TRUE(cut && *cut);
      auto fields = split_fields(**cut);
      ASSERT_TRUE(fields);
      // Confirms the shape of the reply before its second field is read and before it goes to
      // read_server_hello().
      ASSERT_TRUE(looks_like_server_hello(*fields));
      EXPECT_EQ(std::string((*fields)[1]), reply.at("fields")[1].get<std::string>());
      auto hello = read_server_hello(*fields);
      // Failure is the expected outcome: the reply is well formed, but its version is out of
      // range. The error text must name both the server's version and the supported range, so
      // changing that range or the wording means changing the strings below.
      ASSERT_FALSE(hello);
      EXPECT_NE(hello.error().message.find("server version 173"), std::string::npos) << hello.error().message;
      EXPECT_NE(hello.error().message.find("187..200"), std::string::npos) << hello.error().message;
    }
    if (vector.contains("then_server_sends")) {
      for (const auto& fields : vector.at("then_server_sends")) {
        // Checks only that the messages get through framing and decoding, since decode_fields()
        // throws on an error or an unhandled id. Their values are not compared. They are decoded
        // at the lowest supported version, whatever version the session itself had.
        EXPECT_NO_THROW(decode_fields(fields, MIN_SERVER_VERSION));
      }
    }
  }
}

}  // namespace
}  // namespace tollvane::tws
