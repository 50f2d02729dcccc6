/*
 * Writes and reads the runs of contract fields that several messages share. The order of the calls
 * is the order on the wire, so moving one shifts the meaning of the fields after it. The readers
 * continue from the reader's current position and fill the caller's contract, leaving members that
 * the run doesn't carry as they were.
 */
#include "tws/contract_fields.hpp"

namespace tollvane::tws {

void write_contract_fields(MessageWriter& w, const Contract& c) {
  w.integer(c.con_id)
      .text("symbol", c.symbol)
      .text("security type", c.sec_type)
      .text("last trade date or contract month", c.last_trade_date_or_contract_month)
      .number_or_empty(c.strike)
      .text("right", c.right)
      .text("multiplier", c.multiplier)
      .text("exchange", c.exchange)
      .text("primary exchange", c.primary_exchange)
      .text("currency", c.currency)
      .text("local symbol", c.local_symbol)
      .text("trading class", c.trading_class);
}

void write_delta_neutral_contract(MessageWriter& w, const Contract& c) {
  // The flag goes out even when there is no such contract; it alone tells whether three more
  // fields follow.
  if (!c.delta_neutral_contract) {
    w.boolean(false);
    return;
  }
  w.boolean(true)
      .integer(c.delta_neutral_contract->con_id)
      .number(c.delta_neutral_contract->delta)
      .number(c.delta_neutral_contract->price);
}

void read_contract_head(FieldReader& r, Contract& c) {
  read_contract_head_to_local_symbol(r, c);
  r.string("tradingClass", c.trading_class);
}

void read_contract_head_to_local_symbol(FieldReader& r, Contract& c) {
  c.con_id = r.int32("conId");
  r.string("symbol", c.symbol);
  r.string("secType", c.sec_type);
  r.string("lastTradeDateOrContractMonth", c.last_trade_date_or_contract_month);
  c.strike = r.float64("strike");
  r.string("right", c.right);
  r.string("multiplier", c.multiplier);
  r.string("exchange", c.exchange);
  // Currency comes straight after exchange here, while the outgoing block has the primary exchange
  // between them, so the two lists can't be aligned.
  r.string("currency", c.currency);
  r.string("localSymbol", c.local_symbol);
}

}  // namespace tollvane::tws
