/*
 * Builds the JSON documents for accounts, metrics, positions, orders, tickets and order checks,
 * and writes them out. Small helpers turn optional values into null, so a key stays present when
 * its value is missing. The snapshot functions assemble their documents from the single-object
 * builders, and the two writers differ in layout: indented for a whole document, one flushed line
 * for an update in a stream.
 */
#include "json_output.hpp"

#include "tollvane/json_or_null.hpp"

namespace tollvane::cli {
namespace {

Json number_or_null(const std::optional<double>& value) {
  return finite_or_null<Json>(value);
}

Json text_or_null(const std::optional<std::string>& value) {
  return json_or_null<Json>(value);
}

// A value kept as the broker delivered it (compact JSON text); null when absent or unreadable.
Json any_or_null(const std::optional<JsonText>& value) {
  if (!value) return nullptr;
  // With exceptions off, a failed parse returns a discarded value, which is turned into null.
  // Parsing instead of copying the text keeps its JSON type: the text 12 becomes a number, not a
  // quoted string.
  Json parsed = Json::parse(value->text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

// There is no default case, so a compiler can warn when a verdict is added; Unavailable leaves the
// switch for the shared return below.
const char* verdict_name(OrderCheck::Verdict verdict) {
  switch (verdict) {
    case OrderCheck::Verdict::Accepted:
      return "accepted";
    case OrderCheck::Verdict::Refused:
      return "refused";
    case OrderCheck::Verdict::Unavailable:
      break;
  }
  return "unavailable";
}

}  // namespace

Json account_json(const Account& account) {
  Json out = Json::object();
  out["id"] = account.id;
  out["accountCode"] = text_or_null(account.account_code);
  out["cashType"] = text_or_null(account.cash_type);
  if (account.trade_asset_types) {
    out["tradeAssetTypes"] = *account.trade_asset_types;
  } else {
    out["tradeAssetTypes"] = nullptr;
  }
  out["currency"] = text_or_null(account.currency);
  if (account.paper_money) {
    out["paperMoney"] = *account.paper_money;
  } else {
    out["paperMoney"] = nullptr;
  }
  // `live` is a plain true or false derived from is_paper(), while `paperMoney` above passes on
  // the broker's own flag and may be null.
  out["live"] = !account.is_paper();
  return out;
}

Json metrics_json(const AccountMetrics& m) {
  Json out = Json::object();
  out["availableFunds"] = number_or_null(m.availableFunds);
  out["openPl"] = number_or_null(m.openPl);
  out["equity"] = number_or_null(m.equity);
  out["initialMargin"] = number_or_null(m.initialMargin);
  out["maintenanceMargin"] = number_or_null(m.maintenanceMargin);
  out["netLiquidation"] = number_or_null(m.netLiquidation);
  out["cashWithoutLoan"] = number_or_null(m.cashWithoutLoan);
  out["stockBuyingPower"] = number_or_null(m.stockBuyingPower);
  out["settledFunds"] = number_or_null(m.settledFunds);
  out["dayClosedPl"] = number_or_null(m.dayClosedPl);
  out["dayNetPl"] = number_or_null(m.dayNetPl);
  out["dayOpenPl"] = number_or_null(m.dayOpenPl);
  return out;
}

Json position_json(const Position& p) {
  Json out = Json::object();
  out["uid"] = text_or_null(p.uid);
  out["accountId"] = text_or_null(p.accountId);
  if (p.positionKey) {
    // A key that is present but incomplete stays an object with null members; only a missing key
    // makes the whole entry null.
    out["positionKey"] = Json{{"instrumentId", text_or_null(p.positionKey->instrumentId)},
                              {"positionCode", text_or_null(p.positionKey->positionCode)}};
  } else {
    out["positionKey"] = nullptr;
  }
  out["symbol"] = text_or_null(p.symbol);
  out["quantity"] = number_or_null(p.quantity);
  out["cost"] = number_or_null(p.cost);
  out["costBasis"] = number_or_null(p.costBasis);
  out["openCost"] = number_or_null(p.openCost);
  out["marginRate"] = number_or_null(p.marginRate);
  out["time"] = any_or_null(p.time);
  out["modifiedTime"] = any_or_null(p.modifiedTime);
  out["takeProfit"] = number_or_null(p.takeProfit);
  out["stopLoss"] = number_or_null(p.stopLoss);
  return out;
}

// The order's 24-key form, as the history probe writes it (null when it cannot be written),
// with the quantity as an unsigned size (the side says the direction) and the status in its
// one spelling, then the stop price, IB's permId and whether the order was entered in TWS.
Json order_json(const Order& order) {
  // The text form is parsed back so that its keys can be changed. The assignments below then
  // replace the quantity and status it carries and set the further keys.
  Json parsed = Json::parse(order_json_text(order, -1), nullptr, /*allow_exceptions=*/false);
  // Has to come before the assignments, because a discarded value cannot be indexed by key.
  if (parsed.is_discarded()) return nullptr;
  parsed["quantity"] = number_or_null(order_size(order));
  parsed["status"] = status_json(order.status);
  parsed["stopPrice"] = number_or_null(order.stopPrice);
  parsed["permId"] = text_or_null(order.permId);
  parsed["enteredInTws"] = entered_in_tws(order);
  return parsed;
}

// The account is passed separately, as it is not taken from the ticket. Prices the ticket does not
// have are written as null, so a market order still shows both price keys.
Json ticket_json(const OrderTicket& ticket, const std::optional<std::string>& account_id) {
  Json out = Json::object();
  out["account"] = text_or_null(account_id);
  out["side"] = ticket.side;
  out["quantity"] = number_or_null(ticket.quantity);
  out["symbol"] = ticket.symbol;
  out["orderType"] = ticket.order_type;
  out["limitPrice"] = number_or_null(ticket.limit_price);
  out["stopPrice"] = number_or_null(ticket.stop_price);
  out["timeInForce"] = ticket.time_in_force;
  out["positionEffect"] = text_or_null(ticket.position_effect);
  return out;
}

Json check_json(const OrderCheck& check) {
  Json out = Json::object();
  out["verdict"] = verdict_name(check.verdict);
  // Starts as an object so that a check without figures gives {} and not null. If a label comes
  // twice, the later value stays.
  Json figures = Json::object();
  for (const auto& [label, value] : check.figures) figures[label] = value;
  out["figures"] = std::move(figures);
  out["reason"] = check.reason.empty() ? Json(nullptr) : Json(check.reason);
  return out;
}

// Shares its name with the overload for an order's status text; the argument type picks between
// them. Positions and orders are given here as counts, not as lists.
Json status_json(const AppState& state) {
  Json out = Json::object();
  out["account"] = state.current_account ? account_json(*state.current_account) : Json(nullptr);
  out["metrics"] = state.metrics ? metrics_json(*state.metrics) : Json(nullptr);
  out["positions"] = state.positions.size();
  out["orders"] = state.orders.size();
  return out;
}

Json positions_json(const AppState& state) {
  Json out = Json::array();
  for (const Position& p : state.positions) out.push_back(position_json(p));
  return out;
}

// The array keeps the snapshot's order and length: an order that cannot be written still takes its
// place as null, and no orders give [].
Json orders_json(const AppState& state) {
  Json out = Json::array();
  for (const Order& o : state.orders) out.push_back(order_json(o));
  return out;
}

Json accounts_json(const AppState& state) {
  Json out = Json::array();
  for (const Account& a : state.accounts) out.push_back(account_json(a));
  return out;
}

void write_json(const Json& document, std::ostream& out) {
  // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler would
  // throw in the middle of a report.
  out << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

void write_json_line(const Json& update, std::ostream& out) {
  // An indent of -1 puts the document on one line, and line breaks inside strings are escaped, so
  // a reader can take each line as one update.
  out << update.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  // Without the flush, a reader on a pipe would get updates only when the buffer fills.
  out.flush();
}

Json empty_as_null(const std::string& text) {
  if (text.empty()) return nullptr;
  return text;
}

// Brings two spellings together: CANCELED comes out as CANCELLED, and other texts pass unchanged,
// case included.
Json status_json(const std::optional<std::string>& status) {
  if (!status) return nullptr;
  if (*status == "CANCELED") return "CANCELLED";
  return *status;
}

}  // namespace tollvane::cli
