#pragma once
// Encoding of the market-data requests: REQ_MKT_DATA, CANCEL_MKT_DATA and
// REQ_MARKET_DATA_TYPE. No field of these is gated inside 187..200, so one layout serves
// every server version this client speaks.

#include <cstdint>
#include <string_view>

#include "tollvane/error.hpp"
#include "tws/contract.hpp"

namespace tollvane::tws {

// REQ_MKT_DATA: a stream of ticks for `contract` (or, with `snapshot`, one set of values
// followed by TICK_SNAPSHOT_END). `generic_ticks` is IB's comma-separated list of extra
// tick groups, empty for the default set.
Result<std::string> encode_req_mkt_data(int32_t req_id, const Contract& contract,
                                        std::string_view generic_ticks, bool snapshot,
                                        bool regulatory_snapshot = false);
Result<std::string> encode_cancel_mkt_data(int32_t req_id);
// REQ_MARKET_DATA_TYPE (1 live, 2 frozen, 3 delayed, 4 delayed frozen): applies to the
// REQ_MKT_DATA requests sent after it on the connection.
Result<std::string> encode_req_market_data_type(int32_t market_data_type);

}  // namespace tollvane::tws
