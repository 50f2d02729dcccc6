// CONTRACT_DATA and SYMBOL_SAMPLES: the answers of contract lookups.

#include "tws/decoders.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws::detail {
namespace {

// "20250620 08:30 US/Central" (or "20250620-08:30:00"): the date goes to the contract, the
// time to the details; a plain date or month stays as it is.
void split_last_trade_date(const std::string& text, Contract& contract, ContractDetails& details) {
  const char separator = text.find('-') != std::string::npos ? '-' : ' ';
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find(separator, begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  if (!parts.empty()) contract.last_trade_date_or_contract_month = parts[0];
  if (parts.size() > 1) details.last_trade_time = parts[1];
}

FundData read_fund_data(FieldReader& r) {
  FundData f;
  f.fund_name = r.string("fundName");
  f.fund_family = r.string("fundFamily");
  f.fund_type = r.string("fundType");
  f.fund_front_load = r.string("fundFrontLoad");
  f.fund_back_load = r.string("fundBackLoad");
  f.fund_back_load_time_interval = r.string("fundBackLoadTimeInterval");
  f.fund_management_fee = r.string("fundManagementFee");
  f.fund_closed = r.boolean("fundClosed");
  f.fund_closed_for_new_investors = r.boolean("fundClosedForNewInvestors");
  f.fund_closed_for_new_money = r.boolean("fundClosedForNewMoney");
  f.fund_notify_amount = r.string("fundNotifyAmount");
  f.fund_minimum_initial_purchase = r.string("fundMinimumInitialPurchase");
  f.fund_subsequent_minimum_purchase = r.string("fundSubsequentMinimumPurchase");
  f.fund_blue_sky_states = r.string("fundBlueSkyStates");
  f.fund_blue_sky_territories = r.string("fundBlueSkyTerritories");
  f.fund_distribution_policy_indicator = r.string("fundDistributionPolicyIndicator");
  f.fund_asset_type = r.string("fundAssetType");
  return f;
}

}  // namespace

ContractData decode_contract_data(FieldReader& r) {
  // No message version from server version 164 on (the layout of version 8 applies), and
  // every server-version gate of this message lies below 187.
  ContractData m;
  ContractDetails& d = m.details;
  Contract& c = d.contract;
  m.req_id = r.int32("reqId");
  c.symbol = r.string("symbol");
  c.sec_type = r.string("secType");
  split_last_trade_date(r.string("lastTradeDateOrContractMonth"), c, d);
  c.last_trade_date = r.string("lastTradeDate");  // from 182: always here
  c.strike = r.float64("strike");
  c.right = r.string("right");
  c.exchange = r.string("exchange");
  c.currency = r.string("currency");
  c.local_symbol = r.string("localSymbol");
  d.market_name = r.string("marketName");
  c.trading_class = r.string("tradingClass");
  c.con_id = r.int32("conId");
  d.min_tick = r.float64("minTick");
  c.multiplier = r.string("multiplier");
  d.order_types = r.string("orderTypes");
  d.valid_exchanges = r.string("validExchanges");
  d.price_magnifier = r.int32("priceMagnifier");
  d.under_con_id = r.int32("underConId");
  d.long_name = r.string("longName");
  c.primary_exchange = r.string("primaryExchange");
  d.contract_month = r.string("contractMonth");
  d.industry = r.string("industry");
  d.category = r.string("category");
  d.subcategory = r.string("subcategory");
  d.time_zone_id = r.string("timeZoneId");
  d.trading_hours = r.string("tradingHours");
  d.liquid_hours = r.string("liquidHours");
  d.ev_rule = r.string("evRule");
  d.ev_multiplier = r.int32("evMultiplier");
  const int32_t sec_ids = r.count("secIdListCount", 2);
  for (int32_t i = 0; i < sec_ids && r.ok(); ++i) {
    TagValue id;
    id.tag = r.string("secIdList.tag");
    id.value = r.string("secIdList.value");
    d.sec_id_list.push_back(std::move(id));
  }
  d.agg_group = r.int32("aggGroup");
  d.under_symbol = r.string("underSymbol");
  d.under_sec_type = r.string("underSecType");
  d.market_rule_ids = r.string("marketRuleIds");
  d.real_expiration_date = r.string("realExpirationDate");
  d.stock_type = r.string("stockType");
  d.min_size = r.decimal("minSize");
  d.size_increment = r.decimal("sizeIncrement");
  d.suggested_size_increment = r.decimal("suggestedSizeIncrement");
  if (c.sec_type == "FUND") d.fund = read_fund_data(r);  // from 179 on, for funds only
  const int32_t reasons = r.count("ineligibilityReasonCount", 2);
  for (int32_t i = 0; i < reasons && r.ok(); ++i) {
    IneligibilityReason reason;
    reason.id = r.string("ineligibilityReason.id");
    reason.description = r.string("ineligibilityReason.description");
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
  for (int32_t i = 0; i < count && r.ok(); ++i) {
    ContractDescription description;
    Contract& c = description.contract;
    c.con_id = r.int32("conId");
    c.symbol = r.string("symbol");
    c.sec_type = r.string("secType");
    c.primary_exchange = r.string("primaryExchange");
    c.currency = r.string("currency");
    const int32_t derivatives = r.count("derivativeSecTypesCount", 1);
    for (int32_t k = 0; k < derivatives && r.ok(); ++k) {
      description.derivative_sec_types.push_back(r.string("derivativeSecType"));
    }
    c.description = r.string("description");  // from 176: always here
    c.issuer_id = r.string("issuerId");
    m.descriptions.push_back(std::move(description));
  }
  return m;
}

}  // namespace tollvane::tws::detail
