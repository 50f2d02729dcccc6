// CONTRACT_DATA and SYMBOL_SAMPLES: the answers of contract lookups.

#include "tws/decoders.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws::detail {
namespace {

// "20250620 08:30 US/Central" (or "20250620-08:30:00"): the date goes to the contract, the
// time to the details; a plain date or month stays as it is.
void split_last_trade_date(const std::string& text, Contract& contract, ContractDetails& details) {
  // One hyphen anywhere makes the hyphen the only separator: "20250620-08:30:00" splits into
  // "20250620" and "08:30:00". Without one the text is split at blanks.
  const char separator = text.find('-') != std::string::npos ? '-' : ' ';
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find(separator, begin);
    if (end == std::string::npos) end = text.size();
    // Doubled, leading or trailing separators leave begin equal to end and add no empty part, so
    // the time is still the second part when two blanks precede it.
    if (end > begin) parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  // Empty text leaves both targets unchanged. A third part, such as "US/Central", is not stored
  // anywhere; the details take their time zone from a field of its own.
  if (!parts.empty()) contract.last_trade_date_or_contract_month = parts[0];
  if (parts.size() > 1) details.last_trade_time = parts[1];
}

// Consumes exactly 17 fields in wire order, so it may be called only where the message really
// carries the fund block.
FundData read_fund_data(FieldReader& r) {
  FundData f;
  r.string("fundName", f.fund_name);
  r.string("fundFamily", f.fund_family);
  r.string("fundType", f.fund_type);
  r.string("fundFrontLoad", f.fund_front_load);
  r.string("fundBackLoad", f.fund_back_load);
  r.string("fundBackLoadTimeInterval", f.fund_back_load_time_interval);
  r.string("fundManagementFee", f.fund_management_fee);
  f.fund_closed = r.boolean("fundClosed");
  f.fund_closed_for_new_investors = r.boolean("fundClosedForNewInvestors");
  f.fund_closed_for_new_money = r.boolean("fundClosedForNewMoney");
  r.string("fundNotifyAmount", f.fund_notify_amount);
  r.string("fundMinimumInitialPurchase", f.fund_minimum_initial_purchase);
  r.string("fundSubsequentMinimumPurchase", f.fund_subsequent_minimum_purchase);
  r.string("fundBlueSkyStates", f.fund_blue_sky_states);
  r.string("fundBlueSkyTerritories", f.fund_blue_sky_territories);
  r.string("fundDistributionPolicyIndicator", f.fund_distribution_policy_indicator);
  r.string("fundAssetType", f.fund_asset_type);
  return f;
}

}  // namespace

ContractData decode_contract_data(FieldReader& r) {
  // No message version from server version 164 on (the layout of version 8 applies), and
  // every server-version gate of this message lies below 187.
  ContractData m;
  // Both names refer into m, so each read below fills the returned message directly. The
  // contract's fields and the details' fields arrive interleaved, which is why the calls switch
  // between c and d.
  ContractDetails& d = m.details;
  Contract& c = d.contract;
  m.req_id = r.int32("reqId");
  r.string("symbol", c.symbol);
  r.string("secType", c.sec_type);
  split_last_trade_date(r.string("lastTradeDateOrContractMonth"), c, d);
  r.string("lastTradeDate", c.last_trade_date);  // from 182: always here
  c.strike = r.float64("strike");
  r.string("right", c.right);
  r.string("exchange", c.exchange);
  r.string("currency", c.currency);
  r.string("localSymbol", c.local_symbol);
  r.string("marketName", d.market_name);
  r.string("tradingClass", c.trading_class);
  // The contract id comes in the middle of this message and not at its start, so the contract head
  // shared by other messages doesn't fit this layout.
  c.con_id = r.int32("conId");
  d.min_tick = r.float64("minTick");
  r.string("multiplier", c.multiplier);
  r.string("orderTypes", d.order_types);
  r.string("validExchanges", d.valid_exchanges);
  d.price_magnifier = r.int32("priceMagnifier");
  d.under_con_id = r.int32("underConId");
  r.string("longName", d.long_name);
  r.string("primaryExchange", c.primary_exchange);
  r.string("contractMonth", d.contract_month);
  r.string("industry", d.industry);
  r.string("category", d.category);
  r.string("subcategory", d.subcategory);
  r.string("timeZoneId", d.time_zone_id);
  r.string("tradingHours", d.trading_hours);
  r.string("liquidHours", d.liquid_hours);
  r.string("evRule", d.ev_rule);
  d.ev_multiplier = r.int32("evMultiplier");
  // The 2 is the number of fields each entry takes: a tag and a value.
  const int32_t sec_ids = r.count("secIdListCount", 2);
  // Checking the reader on each pass ends the loop after a failed read, whatever the announced
  // count. The entry in which the read failed is still appended.
  for (int32_t i = 0; i < sec_ids && r.ok(); ++i) {
    TagValue id;
    r.string("secIdList.tag", id.tag);
    r.string("secIdList.value", id.value);
    d.sec_id_list.push_back(std::move(id));
  }
  d.agg_group = r.int32("aggGroup");
  r.string("underSymbol", d.under_symbol);
  r.string("underSecType", d.under_sec_type);
  r.string("marketRuleIds", d.market_rule_ids);
  r.string("realExpirationDate", d.real_expiration_date);
  r.string("stockType", d.stock_type);
  // The sizes stay decimal text, unlike minTick, which is read as a double.
  d.min_size = r.decimal("minSize");
  d.size_increment = r.decimal("sizeIncrement");
  d.suggested_size_increment = r.decimal("suggestedSizeIncrement");
  // Depends on the security type read near the top of the message. For other types nothing is
  // consumed and the optional stays empty; reading the block anyway would swallow the
  // ineligibility count and what follows it.
  if (c.sec_type == "FUND") d.fund = read_fund_data(r);  // from 179 on, for funds only
  const int32_t reasons = r.count("ineligibilityReasonCount", 2);
  for (int32_t i = 0; i < reasons && r.ok(); ++i) {
    IneligibilityReason reason;
    r.string("ineligibilityReason.id", reason.id);
    r.string("ineligibilityReason.description", reason.description);
    d.ineligibility_reasons.push_back(std::move(reason));
  }
  return m;
}

SymbolSamples decode_symbol_samples(FieldReader& r) {
  SymbolSamples m;
  m.req_id = r.int32("reqId");
  // Each description is at least conId, symbol, secType, primaryExchange, currency, the
  // derivative count, description and issuerId.
  const int32_t count = r.count("contractDescriptionsCount", 8);
  // Entries differ in length because each holds a list of its own: with two derivative types an
  // entry takes 10 fields, the 8 fixed ones plus 2.
  for (int32_t i = 0; i < count && r.ok(); ++i) {
    ContractDescription description;
    Contract& c = description.contract;
    c.con_id = r.int32("conId");
    r.string("symbol", c.symbol);
    r.string("secType", c.sec_type);
    r.string("primaryExchange", c.primary_exchange);
    r.string("currency", c.currency);
    const int32_t derivatives = r.count("derivativeSecTypesCount", 1);
    // The list sits in the middle of the entry, so all of it must be consumed before the
    // description can be read. A failure in here also ends the outer loop, since both test the
    // same reader.
    for (int32_t k = 0; k < derivatives && r.ok(); ++k) {
      description.derivative_sec_types.push_back(r.string("derivativeSecType"));
    }
    r.string("description", c.description);  // from 176: always here
    r.string("issuerId", c.issuer_id);
    // The move comes last because c refers into this object.
    m.descriptions.push_back(std::move(description));
  }
  return m;
}

}  // namespace tollvane::tws::detail
