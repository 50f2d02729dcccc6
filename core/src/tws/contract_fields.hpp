#pragma once
// Contract blocks that several messages carry in the same field order.

#include "tws/contract.hpp"
#include "tws/field_reader.hpp"
#include "tws/field_writer.hpp"

namespace tollvane::tws {

// conId, symbol, secType, lastTradeDateOrContractMonth, strike, right, multiplier, exchange,
// primaryExchange, currency, localSymbol, tradingClass.
void write_contract_fields(MessageWriter& w, const Contract& c);

// The delta-neutral contract: a flag, then conId, delta and price when there is one.
void write_delta_neutral_contract(MessageWriter& w, const Contract& c);

// Incoming: conId, symbol, secType, lastTradeDateOrContractMonth, strike, right, multiplier,
// exchange, currency, localSymbol, tradingClass (no primary exchange), as OPEN_ORDER and
// EXECUTION_DATA carry them.
void read_contract_head(FieldReader& r, Contract& c);

// The same head without its last field, tradingClass: POSITION_DATA sends that one only from
// message version 2 on.
void read_contract_head_to_local_symbol(FieldReader& r, Contract& c);

}  // namespace tollvane::tws
