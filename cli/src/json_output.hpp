#pragma once
// The --json forms of what the commands print: records as JSON objects whose members are
// the records' own names (orders in the form the history probe writes), absent and
// non-finite values as null. Every member name is camelCase, like the platforms' records.
// One document per run, written with write_json; streams write one line per update with
// write_json_line.

#include <ostream>

#include <nlohmann/json.hpp>

#include "tollvane/broker.hpp"
#include "tollvane/state.hpp"

namespace tollvane::cli {

using Json = nlohmann::ordered_json;

Json account_json(const Account& account);
Json metrics_json(const AccountMetrics& metrics);
Json position_json(const Position& position);
Json order_json(const Order& order);
Json ticket_json(const OrderTicket& ticket, const std::optional<std::string>& account_id);
Json check_json(const OrderCheck& check);

// status: {"account": the current account or null, "metrics": or null, "positions": count,
// "orders": count}.
Json status_json(const AppState& state);
Json positions_json(const AppState& state);
Json orders_json(const AppState& state);
Json accounts_json(const AppState& state);

// One document, indented by two, and a line break.
void write_json(const Json& document, std::ostream& out);

// One update of a stream (JSON Lines): the object on one line, and a line break.
void write_json_line(const Json& update, std::ostream& out);

// An order status as every --json output spells it, whichever back end gave it: DXtrade's
// "CANCELED" and IB's "CANCELLED" are one status, written "CANCELLED"; null when absent.
Json status_json(const std::optional<std::string>& status);

// A text the records keep empty when the broker gave none (a locate's expiry): null then.
Json empty_as_null(const std::string& text);

}  // namespace tollvane::cli
