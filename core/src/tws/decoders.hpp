#pragma once
// The per-message decoders behind decode_message. Each reads its layout from a reader
// positioned after the message id; errors stay in the reader.

#include <optional>

#include "tws/field_reader.hpp"
#include "tws/messages.hpp"

namespace tollvane::tws::detail {

// Fills a default-constructed record.
void decode_open_order(FieldReader& reader, int server_version, OpenOrder& message);
OrderStatus decode_order_status(FieldReader& reader);
ExecutionData decode_execution_data(FieldReader& reader, int server_version);
CommissionReport decode_commission_report(FieldReader& reader);
ContractData decode_contract_data(FieldReader& reader);
SymbolSamples decode_symbol_samples(FieldReader& reader);
ErrorMessage decode_error_message(FieldReader& reader, int server_version);
ManagedAccounts decode_managed_accounts(FieldReader& reader);
AccountSummary decode_account_summary(FieldReader& reader);
PositionData decode_position_data(FieldReader& reader);
Pnl decode_pnl(FieldReader& reader);
// Any of the market-data messages (market_data_message_name(id) is not null); nothing for
// other ids.
std::optional<Incoming> decode_market_data(int message_id, FieldReader& reader);

}  // namespace tollvane::tws::detail
