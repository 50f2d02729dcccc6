/*
 * Turns elements of a parsed push frame into the DXtrade wire records. Each decoder starts from an
 * empty record, lets a RecordReader look members up by key, and ends in finish, whose Result
 * carries either the record or an error; the single reads are not checked, so a record is usable
 * only once finish has returned it. The envelope is read first and keeps its body as an element,
 * which is then decoded by the function for that message type. Records without numbers or texts of
 * their own nest the other decoders as readers, and an account finally becomes broker-neutral
 * through into_normalized.
 */
#include "dxtrade/wire_records_decode.hpp"

#include "dxtrade/wire_conversions.hpp"

#include "records/json_forms.hpp"

namespace tollvane::dxtrade {
namespace {

using json::Element;
using json::read_f64;
using json::read_i64;
using json::read_string;
using json::RecordReader;

// Binds the element reader, which gives the one-argument form that RecordReader expects of a
// member's reader; the two map readers below do the same.
Result<std::vector<std::string>> read_text_list(Element value) {
  return json::read_list(value, read_string);
}

Result<std::map<std::string, std::string>> read_text_map(Element value) {
  return json::read_map(value, read_string);
}

// Nests read_text_map as the reader of each value: {"A1": {"STOCK": "R"}} becomes a map in which
// ["A1"]["STOCK"] is "R".
Result<std::map<std::string, std::map<std::string, std::string>>> read_route_map(Element value) {
  return json::read_map(value, read_text_map);
}

}  // namespace

// Only "type" must be present. The two other members start out as JSON null, so {"type": "X"}
// alone decodes into an envelope with a null account id and a null body.
Result<WsEnvelope> decode_ws_envelope(Element value) {
  WsEnvelope envelope{{}, nullptr, json::null_element()};
  RecordReader in(value, "struct WsEnvelope");
  in.required("type", envelope.type, read_string);
  in.any_or_null("accountId", envelope.accountId);
  // The body is stored undecoded because its shape depends on the type; a body of the wrong shape
  // therefore does not fail the envelope itself.
  if (auto body = in.member("body")) envelope.body = *body;
  return in.finish(std::move(envelope));
}

Result<DxTradeAccount> decode_dxtrade_account(Element value) {
  DxTradeAccount account;
  RecordReader in(value, "struct DxTradeAccount");
  // read_any takes every JSON kind, so 123 and "123" both pass here and into_normalized later
  // turns both into the text 123. A missing id is still an error.
  in.required("id", account.id, json::read_any);
  in.optional("accountCode", account.accountCode, read_string);
  in.optional("paperMoney", account.paperMoney, json::read_bool);
  in.optional("cashType", account.cashType, read_string);
  in.optional("tradeAssetTypes", account.tradeAssetTypes, read_text_list);
  in.optional("currency", account.currency, read_string);
  return in.finish(std::move(account));
}

// A missing current account stays absent, while a missing list becomes an empty vector. Both use
// the same account decoder, so an id is demanded of the current account and of the listed ones
// alike.
Result<AccountsBody> decode_accounts_body(Element value) {
  AccountsBody body;
  RecordReader in(value, "struct AccountsBody");
  in.optional("currentAccount", body.currentAccount, decode_dxtrade_account);
  in.default_empty("availableAccounts", body.availableAccounts, decode_dxtrade_account);
  return in.finish(std::move(body));
}

Result<AccountMetricsBody> decode_account_metrics_body(Element value) {
  AccountMetricsBody body;
  RecordReader in(value, "struct AccountMetricsBody");
  in.optional("allMetrics", body.allMetrics, json::decode_account_metrics);
  return in.finish(std::move(body));
}

// No member is required, so an absent price stays nullopt and cannot be mistaken for a price of 0.
// An element without a symbol still decodes; quote_from_wire is what drops it.
Result<QuoteWire> decode_quote_wire(Element value) {
  QuoteWire quote;
  RecordReader in(value, "struct QuoteWire");
  in.optional("symbol", quote.symbol, read_string);
  in.optional("bid", quote.bid, read_f64);
  in.optional("ask", quote.ask, read_f64);
  in.optional("markPrice", quote.markPrice, read_f64);
  in.optional("date", quote.date, read_i64);
  return in.finish(std::move(quote));
}

// As with quotes, an absent member stays nullopt and a missing symbol is dealt with in
// quote_from_wire, not here.
Result<TradeWire> decode_trade_wire(Element value) {
  TradeWire trade;
  RecordReader in(value, "struct TradeWire");
  in.optional("symbol", trade.symbol, read_string);
  in.optional("last", trade.last, read_f64);
  in.optional("volume", trade.volume, read_i64);
  in.optional("quantity", trade.quantity, read_i64);
  in.optional("time", trade.time, read_i64);
  in.optional("lastDirection", trade.lastDirection, read_i64);
  return in.finish(std::move(trade));
}

Result<SummaryWire> decode_summary_wire(Element value) {
  SummaryWire summary;
  RecordReader in(value, "struct SummaryWire");
  in.optional("symbol", summary.symbol, read_string);
  in.optional("dayHigh", summary.dayHigh, read_f64);
  in.optional("dayLow", summary.dayLow, read_f64);
  in.optional("dayOpen", summary.dayOpen, read_f64);
  in.optional("dayClosePrice", summary.dayClosePrice, read_f64);
  in.optional("prevDayClose", summary.prevDayClose, read_f64);
  in.optional("openInterest", summary.openInterest, read_i64);
  in.optional("quantity", summary.quantity, read_i64);
  return in.finish(std::move(summary));
}

Result<ShortLocateDestinationsBody> decode_short_locate_destinations_body(Element value) {
  ShortLocateDestinationsBody body;
  RecordReader in(value, "struct ShortLocateDestinationsBody");
  in.default_empty("destinationCodes", body.destinationCodes, read_string);
  return in.finish(std::move(body));
}

// Everything but the reject reason is required: an order that lacks fillPrice, say, fails to
// decode instead of passing with the record's default of 0.0. A value that is not known has to
// arrive as a present member, such as a createdTime of 0.
Result<ShortLocateOrderWire> decode_short_locate_order_wire(Element value) {
  ShortLocateOrderWire order;
  RecordReader in(value, "struct ShortLocateOrderWire");
  in.required("orderId", order.orderId, read_i64);
  in.required("accountId", order.accountId, read_string);
  in.required("accountCode", order.accountCode, read_string);
  in.required("createdTime", order.createdTime, read_i64);
  in.required("state", order.state, read_string);
  in.required("symbol", order.symbol, read_string);
  in.required("requestedQuantity", order.requestedQuantity, read_i64);
  in.required("offerQuantity", order.offerQuantity, read_i64);
  in.required("filledQuantity", order.filledQuantity, read_i64);
  in.required("offerPrice", order.offerPrice, read_f64);
  in.required("fillPrice", order.fillPrice, read_f64);
  in.required("totalPrice", order.totalPrice, read_f64);
  in.required("provider", order.provider, read_string);
  in.required("expiresIn", order.expiresIn, read_i64);
  in.optional("rejectReason", order.rejectReason, read_string);
  return in.finish(std::move(order));
}

// Nothing is required, since one record serves several message types. Pairs such as id and
// requestId or rate and ratePerShare are kept apart as they came; a body with neither id nor
// requestId decodes here and is turned away by request_from_locate_update.
Result<ShortLocateUpdateBody> decode_short_locate_update_body(Element value) {
  ShortLocateUpdateBody body;
  RecordReader in(value, "struct ShortLocateUpdateBody");
  in.optional("id", body.id, read_string);
  in.optional("requestId", body.requestId, read_string);
  in.optional("symbol", body.symbol, read_string);
  in.optional("requestedQuantity", body.requestedQuantity, read_i64);
  in.optional("quantity", body.quantity, read_i64);
  in.optional("destination", body.destination, read_string);
  in.optional("status", body.status, read_string);
  in.optional("availableQuantity", body.availableQuantity, read_i64);
  in.optional("rate", body.rate, read_f64);
  in.optional("ratePerShare", body.ratePerShare, read_f64);
  in.optional("totalCost", body.totalCost, read_f64);
  in.optional("expiresAt", body.expiresAt, read_string);
  in.optional("expirationTime", body.expirationTime, read_i64);
  in.optional("createdTime", body.createdTime, read_i64);
  in.optional("message", body.message, read_string);
  return in.finish(std::move(body));
}

// The member must be there, though it may be empty: {"settings": {}} gives an empty map and {}
// gives an error.
Result<UserSettingsBody> decode_user_settings_body(Element value) {
  UserSettingsBody body;
  RecordReader in(value, "struct UserSettingsBody");
  in.required("settings", body.settings, read_text_map);
  return in.finish(std::move(body));
}

Result<DefaultRoutesBody> decode_default_routes_body(Element value) {
  DefaultRoutesBody body;
  RecordReader in(value, "struct DefaultRoutesBody");
  in.required("defaultRoutes", body.defaultRoutes, read_route_map);
  return in.finish(std::move(body));
}

// Callable only on an rvalue, because the texts and the asset list are moved out; the wire account
// must not be read afterwards. The id goes through value_to_string, so a null id yields an empty
// account id, not an error.
Account DxTradeAccount::into_normalized() && {
  Account account;
  account.id = value_to_string(id);
  account.account_code = std::move(accountCode);
  account.cash_type = std::move(cashType);
  account.trade_asset_types = std::move(tradeAssetTypes);
  account.currency = std::move(currency);
  account.paper_money = paperMoney;
  return account;
}

}  // namespace tollvane::dxtrade
