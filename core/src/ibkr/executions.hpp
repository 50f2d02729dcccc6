#pragma once
// The fills of an account: REQ_EXECUTIONS with a time filter, each EXECUTION_DATA joined to
// its COMMISSION_REPORT by exec id, up to EXECUTION_DATA_END.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tollvane/types.hpp"
#include "tws/client.hpp"

namespace tollvane::ibkr {

// The fills of `account_id` with a time in [from_ms, to_ms), oldest first. Fills whose
// time cannot be read are kept (at the end). Waits at most about 30 s for the gateway.
Result<std::vector<Fill>> fetch_fills(tws::Client& client, const std::string& account_id,
                                      std::int64_t from_ms, std::int64_t to_ms);

// An execution time as TWS writes it, in ms since 1970 UTC: "yyyymmdd-hh:mm:ss" is UTC,
// either form followed by a blank and a zone name ("yyyymmdd hh:mm:ss US/Eastern", one or
// two blanks after the date) is in that time zone, and a bare "yyyymmdd  hh:mm:ss" (older
// gateways) is taken as UTC, whatever this machine's zone. Nothing when unreadable.
std::optional<std::int64_t> execution_time_ms(std::string_view text);

// The filter time for REQ_EXECUTIONS: "yyyymmdd-hh:mm:ss" in UTC.
std::string execution_filter_time(std::int64_t ms);

// One execution as a Fill (commission left absent).
Fill fill_from_ibkr(const tws::ExecutionData& data);

}  // namespace tollvane::ibkr
