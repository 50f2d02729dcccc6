#pragma once
// Contract blocks that several outgoing messages send in the same field order.

#include "tws/contract.hpp"
#include "tws/field_writer.hpp"

namespace tollvane::tws {

// conId, symbol, secType, lastTradeDateOrContractMonth, strike, right, multiplier, exchange,
// primaryExchange, currency, localSymbol, tradingClass.
void write_contract_fields(MessageWriter& w, const Contract& c);

// The delta-neutral contract: a flag, then conId, delta and price when there is one.
void write_delta_neutral_contract(MessageWriter& w, const Contract& c);

}  // namespace tollvane::tws
