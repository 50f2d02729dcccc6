// ORDER_STATUS, EXECUTION_DATA and COMMISSION_REPORT: the order events besides OPEN_ORDER.

#include "tws/contract_fields.hpp"
#include "tws/decoders.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws::detail {

// Takes no server version because nothing in this layout is gated: eleven fields are read straight
// through.
OrderStatus decode_order_status(FieldReader& r) {
  // No message version from server version 131 on; mktCapPrice is always there.
  OrderStatus m;
  m.order_id = r.int32("orderId");
  r.string("status", m.status);
  m.filled = r.decimal("filled");
  m.remaining = r.decimal("remaining");
  m.avg_fill_price = r.float64("avgFillPrice");
  m.perm_id = r.int64("permId");
  m.parent_id = r.int32("parentId");
  m.last_fill_price = r.float64("lastFillPrice");
  m.client_id = r.int32("clientId");
  r.string("whyHeld", m.why_held);
  m.mkt_cap_price = r.float64("mktCapPrice");
  return m;
}

// The ids come first, then the contract, then the execution itself. orderId belongs to the
// execution but is sent ahead of the contract, so it has to be stored before read_contract_head
// runs.
ExecutionData decode_execution_data(FieldReader& r, int server_version) {
  // No message version from server version 136 on.
  ExecutionData m;
  m.req_id = r.int32("reqId");
  m.execution.order_id = r.int32("orderId");
  read_contract_head(r, m.contract);
  // A reference, so the reads below fill the record that is returned.
  Execution& e = m.execution;
  r.string("execId", e.exec_id);
  r.string("time", e.time);
  r.string("acctNumber", e.acct_number);
  r.string("execution.exchange", e.exchange);
  r.string("side", e.side);
  e.shares = r.decimal("shares");
  e.price = r.float64("price");
  e.perm_id = r.int64("permId");
  e.client_id = r.int32("clientId");
  e.liquidation = r.int32("liquidation");
  e.cum_qty = r.decimal("cumQty");
  e.avg_price = r.float64("avgPrice");
  r.string("orderRef", e.order_ref);
  r.string("evRule", e.ev_rule);
  e.ev_multiplier = r.float64("evMultiplier");
  r.string("modelCode", e.model_code);
  e.last_liquidity = r.int32("lastLiquidity");
  e.pending_price_revision = r.boolean("pendingPriceRevision");  // from 178: always here
  // Last in the layout, so an older server's message ends one field sooner and nothing else moves.
  if (server_version >= gate::SUBMITTER) r.string("submitter", e.submitter);
  return m;
}

// Unlike the two decoders above, this one still has a message version to step over. No order id is
// read: execId, which decode_execution_data also stores, links the report to its execution.
CommissionReport decode_commission_report(FieldReader& r) {
  CommissionReport m;
  r.skip("version");
  r.string("execId", m.exec_id);
  m.commission_and_fees = r.float64("commissionAndFees");
  r.string("currency", m.currency);
  m.realized_pnl = r.float64("realizedPNL");
  m.yield = r.float64("yield");
  m.yield_redemption_date = r.int32("yieldRedemptionDate");
  return m;
}

}  // namespace tollvane::tws::detail
