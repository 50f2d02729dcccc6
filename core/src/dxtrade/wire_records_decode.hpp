#pragma once
// Decoding of the DXtrade push records from simdjson elements, with the strict rules of
// json/decode.hpp (required / optional / default-empty members, wrong kinds and repeated
// members are errors, unknown members ignored).

#include <string>

#include <nlohmann/json.hpp>

#include "dxtrade/messages.hpp"
#include "dxtrade/wire_records.hpp"
#include "json/decode.hpp"

namespace tollvane::dxtrade {

// One push message: {"type": ..., "accountId": any, "body": any}. The body stays an
// element of the parsed frame piece (a JSON null when absent), so it is decoded straight
// into its record; it is valid only while that parse lives.
struct WsEnvelope {
  std::string type;
  nlohmann::json accountId;  // null when absent
  json::Element body;        // null when absent

  // The typed message; never fails: an unknown type and every unusable body give
  // Unhandled (with a debug line naming the failure).
  DxTradeMessage into_message() &&;
};

Result<WsEnvelope> decode_ws_envelope(json::Element value);
Result<DxTradeAccount> decode_dxtrade_account(json::Element value);
Result<AccountsBody> decode_accounts_body(json::Element value);
Result<AccountMetricsBody> decode_account_metrics_body(json::Element value);
Result<QuoteWire> decode_quote_wire(json::Element value);
Result<TradeWire> decode_trade_wire(json::Element value);
Result<SummaryWire> decode_summary_wire(json::Element value);
Result<ShortLocateDestinationsBody> decode_short_locate_destinations_body(json::Element value);
Result<ShortLocateOrderWire> decode_short_locate_order_wire(json::Element value);
Result<ShortLocateUpdateBody> decode_short_locate_update_body(json::Element value);
Result<UserSettingsBody> decode_user_settings_body(json::Element value);
Result<DefaultRoutesBody> decode_default_routes_body(json::Element value);

}  // namespace tollvane::dxtrade
