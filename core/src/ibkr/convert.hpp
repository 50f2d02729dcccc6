#pragma once
// TWS API records turned into the broker-neutral records: accounts, orders, positions and
// account metrics, with IB's status, order-type, time-in-force and side words mapped onto
// the ones the rest of the program uses.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tollvane/types.hpp"
#include "tws/messages.hpp"

namespace tollvane::ibkr {

// An account known only by its id: account code = id, currency USD, paper exactly when the
// id begins with "DU" (IB's prefix for paper-trading accounts).
Account account_from_ibkr(const std::string& account_id);

// "Submitted" -> "WORKING", "Inactive" -> "REJECTED", ...; a word IB may add later comes
// back upper-cased.
std::string normalize_order_status(std::string_view status);
// The words an OrderTicket uses: "MKT" -> "MARKET", "LMT" -> "LIMIT", "STP" -> "STOP_MARKET",
// "STP LMT" -> "STOP_LIMIT"; others unchanged.
std::string normalize_order_type(std::string_view order_type);
// GTC, IOC, FOK and GTD stay; every other code is a day order.
std::string normalize_time_in_force(std::string_view tif);
// BUY stays; SELL, SSHORT and SLONG all sell.
std::string normalize_side(std::string_view action);

// One open order; `status` is the newest ORDER_STATUS of that order, when one has arrived.
// Without it the status comes from the open order's own order state.
Order order_from_ibkr(const tws::OpenOrder& open_order, const tws::OrderStatus* status);

// One POSITION_DATA row.
Position position_from_ibkr(const tws::PositionData& row);

// A number as text (account-summary values, multipliers): optional sign, digits with optional fraction and
// exponent, or inf / infinity / nan in any letter case; nothing else, no blanks.
std::optional<double> parse_number(std::string_view text);

// parse_number, but only a finite value counts: "1e400", "inf" and "nan" from a peer read
// as not a number, so they never become a figure such as an infinite buying power.
std::optional<double> parse_finite_number(std::string_view text);

// The metrics found among account-summary values (tag -> number); tags without a metric
// are ignored.
AccountMetrics metrics_from_summary(const std::map<std::string, double>& values);

// One hit of a symbol search. The matching-symbols reply names no exchange of the contract
// itself, so `exchange` holds its primary exchange (absent when the gateway sent none).
SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description);

// The instrument described by one contract-details record.
Instrument instrument_from_ibkr(const tws::ContractDetails& details);

}  // namespace tollvane::ibkr
