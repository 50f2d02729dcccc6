// ERR_MSG and the account messages: MANAGED_ACCTS, ACCOUNT_SUMMARY, POSITION_DATA, PNL.

#include "tws/contract_fields.hpp"
#include "tws/decoders.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws::detail {

ErrorMessage decode_error_message(FieldReader& r, int server_version) {
  ErrorMessage m;
  // From 194 the message version is gone and the gateway's time stamp follows the text.
  if (server_version < gate::ERROR_TIME) r.skip("version");
  m.id = r.int32("id");
  m.code = r.int32("errorCode");
  r.string("errorString", m.text);
  r.string("advancedOrderRejectJson", m.advanced_order_reject_json);
  if (server_version >= gate::ERROR_TIME) m.error_time_ms = r.int64("errorTime");
  return m;
}

ManagedAccounts decode_managed_accounts(FieldReader& r) {
  r.skip("version");
  const std::string list = r.string("accountsList");
  ManagedAccounts m;
  std::size_t begin = 0;
  while (begin <= list.size()) {
    std::size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    if (end > begin) m.accounts.push_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return m;
}

AccountSummary decode_account_summary(FieldReader& r) {
  AccountSummary m;
  r.skip("version");
  m.req_id = r.int32("reqId");
  r.string("account", m.account);
  r.string("tag", m.tag);
  r.string("value", m.value);
  r.string("currency", m.currency);
  return m;
}

PositionData decode_position_data(FieldReader& r) {
  PositionData m;
  // The message version still gates fields here (TWS sends 3).
  const int32_t version = r.int32("version");
  r.string("account", m.account);
  read_contract_head_to_local_symbol(r, m.contract);
  if (version >= 2) r.string("tradingClass", m.contract.trading_class);
  m.position = r.decimal("position");
  if (version >= 3) m.avg_cost = r.float64("avgCost");
  return m;
}

Pnl decode_pnl(FieldReader& r) {
  // No message version; unrealized (129) and realized (135) are always there in 187..200.
  Pnl m;
  m.req_id = r.int32("reqId");
  m.daily_pnl = r.float64("dailyPnL");
  m.unrealized_pnl = r.float64("unrealizedPnL");
  m.realized_pnl = r.float64("realizedPnL");
  return m;
}

}  // namespace tollvane::tws::detail
