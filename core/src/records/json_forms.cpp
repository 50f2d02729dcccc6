#include "records/json_forms.hpp"

namespace tollvane::json {
namespace {

Result<std::vector<OrderLeg>> read_legs(Element value) {
  return read_list(value, decode_order_leg);
}

Result<std::map<std::string, std::string>> read_text_map(Element value) {
  return read_map(value, read_string);
}

// Values kept as delivered: their compact text, read again only where a member is needed.
Result<JsonText> read_json_text(Element value) {
  return JsonText{compact_text(value)};
}

}  // namespace

Result<AccountMetrics> decode_account_metrics(Element value) {
  AccountMetrics metrics;
  RecordReader in(value, "struct AccountMetrics");
  in.optional("availableFunds", metrics.availableFunds, read_f64);
  in.optional("openPl", metrics.openPl, read_f64);
  in.optional("equity", metrics.equity, read_f64);
  in.optional("initialMargin", metrics.initialMargin, read_f64);
  in.optional("maintenanceMargin", metrics.maintenanceMargin, read_f64);
  in.optional("netLiquidation", metrics.netLiquidation, read_f64);
  in.optional("cashWithoutLoan", metrics.cashWithoutLoan, read_f64);
  in.optional("stockBuyingPower", metrics.stockBuyingPower, read_f64);
  in.optional("settledFunds", metrics.settledFunds, read_f64);
  in.optional("dayClosedPl", metrics.dayClosedPl, read_f64);
  in.optional("dayNetPl", metrics.dayNetPl, read_f64);
  in.optional("dayOpenPl", metrics.dayOpenPl, read_f64);
  return in.finish(std::move(metrics));
}

Result<OrderLeg> decode_order_leg(Element value) {
  OrderLeg leg;
  RecordReader in(value, "struct OrderLeg");
  in.optional("instrument", leg.instrument, read_string);
  in.optional("positionEffect", leg.positionEffect, read_string);
  in.nan_as_none("price", leg.price);
  in.nan_as_none("legRatio", leg.legRatio);
  in.nan_as_none("quantity", leg.quantity);
  in.nan_as_none("filledQuantity", leg.filledQuantity);
  in.nan_as_none("remainingQuantity", leg.remainingQuantity);
  in.nan_as_none("averagePrice", leg.averagePrice);
  return in.finish(std::move(leg));
}

namespace {

// Reads every member of an order; `instruments` receives the element of "instruments".
void read_order(RecordReader& in, Order& order, std::optional<Element>& instruments) {
  in.optional("account", order.account, read_string);
  in.string_or_number("orderId", order.orderId);
  in.optional("orderCode", order.orderCode, read_string);
  in.optional("version", order.version, read_i64);
  in.optional("clientOrderId", order.clientOrderId, read_string);
  in.optional("actionCode", order.actionCode, read_string);
  in.optional("legCount", order.legCount, read_i64);
  in.optional("type", order.type, read_string);
  in.optional("instrument", order.instrument, read_string);
  in.optional("status", order.status, read_string);
  in.optional("finalStatus", order.finalStatus, read_bool);
  in.optional("side", order.side, read_string);
  in.optional("tif", order.tif, read_string);
  in.optional("legs", order.legs, read_legs);
  in.optional("issueTime", order.issueTime, read_string);
  in.optional("transactionTime", order.transactionTime, read_string);
  in.string_or_number("orderChainId", order.orderChainId);
  in.nan_as_none("quantity", order.quantity);
  in.nan_as_none("limitPrice", order.limitPrice);
  in.nan_as_none("averagePrice", order.averagePrice);
  in.nan_as_none("filledQuantity", order.filledQuantity);
  in.nan_as_none("remainingQuantity", order.remainingQuantity);
  in.optional("rejectReason", order.rejectReason, read_string);
  in.optional("timeInForce", order.timeInForce, read_string);
  if (in.ok()) {
    // As in.optional(..., read_json_text), keeping the element.
    auto value = in.member("instruments");
    if (in.ok() && value && !value->is_null()) {
      order.instruments = JsonText{compact_text(*value)};
      instruments = *value;
    }
  }
  in.optional("createdTime", order.createdTime, read_i64);
  in.optional("modifiedTime", order.modifiedTime, read_i64);
  in.optional("lastFillTime", order.lastFillTime, read_i64);
}

}  // namespace

Result<Order> decode_order(Element value) {
  Order order;
  std::optional<Element> instruments;
  RecordReader in(value, "struct Order");
  read_order(in, order, instruments);
  return in.finish(std::move(order));
}

Result<std::vector<Order>> read_order_list(Element value, OrderHook each) {
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) return fail(invalid_type(value, "a sequence"));
  std::vector<Order> orders;
  orders.reserve(array.size());
  for (Element item : array) {
    Order& order = orders.emplace_back();
    std::optional<Element> instruments;
    RecordReader in(item, "struct Order");
    read_order(in, order, instruments);
    if (!in.ok()) return fail(std::move(in.finish(false).error()));
    each(order, instruments);
  }
  return orders;
}

Result<PositionKey> decode_position_key(Element value) {
  PositionKey key;
  RecordReader in(value, "struct PositionKey");
  in.string_or_number("instrumentId", key.instrumentId);
  in.optional("positionCode", key.positionCode, read_string);
  return in.finish(std::move(key));
}

Result<Position> decode_position(Element value) {
  Position position;
  RecordReader in(value, "struct Position");
  in.optional("uid", position.uid, read_string);
  in.optional("accountId", position.accountId, read_string);
  in.optional("positionKey", position.positionKey, decode_position_key);
  in.optional("quantity", position.quantity, read_f64);
  in.optional("cost", position.cost, read_f64);
  in.optional("costBasis", position.costBasis, read_f64);
  in.optional("openCost", position.openCost, read_f64);
  in.optional("marginRate", position.marginRate, read_f64);
  in.optional("time", position.time, read_json_text);
  in.optional("modifiedTime", position.modifiedTime, read_json_text);
  in.optional("userLogin", position.userLogin, read_string);
  in.optional("takeProfit", position.takeProfit, read_f64);
  in.optional("stopLoss", position.stopLoss, read_f64);
  in.optional("symbol", position.symbol, read_string);
  return in.finish(std::move(position));
}

Result<Instrument> decode_instrument(Element value) {
  Instrument instrument;
  RecordReader in(value, "struct Instrument");
  in.string_or_number("id", instrument.id);
  in.optional("symbol", instrument.symbol, read_string);
  in.optional("description", instrument.description, read_string);
  in.optional("type", instrument.type, read_string);
  in.optional("subtype", instrument.subtype, read_string);
  in.optional("currency", instrument.currency, read_string);
  in.optional("currencyPrecision", instrument.currencyPrecision, read_i64);
  in.optional("precision", instrument.precision, read_i64);
  in.optional("pipsSize", instrument.pipsSize, read_f64);
  in.optional("quantityIncrement", instrument.quantityIncrement, read_f64);
  in.optional("quantityPrecision", instrument.quantityPrecision, read_i64);
  in.optional("priceIncrement", instrument.priceIncrement, read_f64);
  in.optional("lotSize", instrument.lotSize, read_f64);
  in.optional("multiplier", instrument.multiplier, read_f64);
  in.optional("open", instrument.open, read_bool);
  in.optional("tradingHours", instrument.tradingHours, read_string);
  in.optional("additionalFields", instrument.additionalFields, read_text_map);
  return in.finish(std::move(instrument));
}

Result<Instrument> decode_instrument_text(std::string_view text) {
  return decode_text(text, decode_instrument);
}

}  // namespace tollvane::json
