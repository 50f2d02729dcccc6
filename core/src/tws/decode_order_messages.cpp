// ORDER_STATUS, EXECUTION_DATA and COMMISSION_REPORT: the order events besides OPEN_ORDER.

#include "tws/decoders.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws::detail {

OrderStatus decode_order_status(FieldReader& r) {
  // No message version from server version 131 on; mktCapPrice is always there.
  OrderStatus m;
  m.order_id = r.int32("orderId");
  m.status = r.string("status");
  m.filled = r.decimal("filled");
  m.remaining = r.decimal("remaining");
  m.avg_fill_price = r.float64("avgFillPrice");
  m.perm_id = r.int64("permId");
  m.parent_id = r.int32("parentId");
  m.last_fill_price = r.float64("lastFillPrice");
  m.client_id = r.int32("clientId");
  m.why_held = r.string("whyHeld");
  m.mkt_cap_price = r.float64("mktCapPrice");
  return m;
}

ExecutionData decode_execution_data(FieldReader& r, int server_version) {
  // No message version from server version 136 on.
  ExecutionData m;
  m.req_id = r.int32("reqId");
  m.execution.order_id = r.int32("orderId");
  Contract& c = m.contract;
  c.con_id = r.int32("conId");
  c.symbol = r.string("symbol");
  c.sec_type = r.string("secType");
  c.last_trade_date_or_contract_month = r.string("lastTradeDateOrContractMonth");
  c.strike = r.float64("strike");
  c.right = r.string("right");
  c.multiplier = r.string("multiplier");
  c.exchange = r.string("exchange");
  c.currency = r.string("currency");
  c.local_symbol = r.string("localSymbol");
  c.trading_class = r.string("tradingClass");
  Execution& e = m.execution;
  e.exec_id = r.string("execId");
  e.time = r.string("time");
  e.acct_number = r.string("acctNumber");
  e.exchange = r.string("execution.exchange");
  e.side = r.string("side");
  e.shares = r.decimal("shares");
  e.price = r.float64("price");
  e.perm_id = r.int64("permId");
  e.client_id = r.int32("clientId");
  e.liquidation = r.int32("liquidation");
  e.cum_qty = r.decimal("cumQty");
  e.avg_price = r.float64("avgPrice");
  e.order_ref = r.string("orderRef");
  e.ev_rule = r.string("evRule");
  e.ev_multiplier = r.float64("evMultiplier");
  e.model_code = r.string("modelCode");
  e.last_liquidity = r.int32("lastLiquidity");
  e.pending_price_revision = r.boolean("pendingPriceRevision");  // from 178: always here
  if (server_version >= gate::SUBMITTER) e.submitter = r.string("submitter");
  return m;
}

CommissionReport decode_commission_report(FieldReader& r) {
  CommissionReport m;
  r.skip("version");
  m.exec_id = r.string("execId");
  m.commission_and_fees = r.float64("commissionAndFees");
  m.currency = r.string("currency");
  m.realized_pnl = r.float64("realizedPNL");
  m.yield = r.float64("yield");
  m.yield_redemption_date = r.int32("yieldRedemptionDate");
  return m;
}

}  // namespace tollvane::tws::detail
