#pragma once
// Constants of the TWS API socket protocol (classic text form): message ids, the markers
// for "no value", the server versions this client speaks and the gates inside them.

#include <cstdint>
#include <limits>

namespace tollvane::tws {

// "No value" markers. TWS writes an unset integer as 2147483647 and an unset double as
// the largest double; a field decoded "with unset" turns an empty text into these too.
inline constexpr int32_t UNSET_INTEGER = std::numeric_limits<int32_t>::max();
inline constexpr int64_t UNSET_LONG = std::numeric_limits<int64_t>::max();
inline constexpr double UNSET_DOUBLE = std::numeric_limits<double>::max();

[[nodiscard]] inline bool is_unset(double value) {
  return value == UNSET_DOUBLE;
}
[[nodiscard]] inline bool is_unset(int32_t value) {
  return value == UNSET_INTEGER;
}

// The server versions this client negotiates. From 201 on, every message changes framing
// (binary message ids, protobuf bodies), so the offer stops at 200.
inline constexpr int MIN_SERVER_VERSION = 187;
inline constexpr int MAX_SERVER_VERSION = 200;

// Version gates inside 187..200 that change the layout of a message used here.
namespace gate {
inline constexpr int RFQ_FIELDS = 187;                       // PLACE/CANCEL_ORDER placeholders...
inline constexpr int UNDO_RFQ_FIELDS = 190;                  // ...gone again from here
inline constexpr int INCLUDE_OVERNIGHT = 189;                // PLACE_ORDER, OPEN_ORDER
inline constexpr int CME_TAGGING_FIELDS = 192;               // CANCEL_ORDER loses its version field
inline constexpr int CME_TAGGING_IN_OPEN_ORDER = 193;        // OPEN_ORDER + extOperator, manualOrderIndicator
inline constexpr int ERROR_TIME = 194;                       // ERR_MSG loses its version, gains errorTime
inline constexpr int FULL_ORDER_PREVIEW_FIELDS = 195;        // OPEN_ORDER + preview block mid-message
inline constexpr int SUBMITTER = 198;                        // OPEN_ORDER, EXECUTION_DATA
inline constexpr int IMBALANCE_ONLY = 199;                   // PLACE_ORDER, OPEN_ORDER
inline constexpr int PARAMETRIZED_DAYS_OF_EXECUTIONS = 200;  // REQ_EXECUTIONS
}  // namespace gate

// The largest payload accepted from the gateway (16 MiB - 1); above it the stream is
// considered corrupt and the connection is closed.
inline constexpr uint32_t MAX_MESSAGE_LENGTH = 0xFFFFFF;

// Ids of the messages the client sends.
namespace out {
inline constexpr int REQ_MKT_DATA = 1;
inline constexpr int CANCEL_MKT_DATA = 2;
inline constexpr int PLACE_ORDER = 3;
inline constexpr int CANCEL_ORDER = 4;
inline constexpr int REQ_OPEN_ORDERS = 5;
inline constexpr int REQ_EXECUTIONS = 7;
inline constexpr int REQ_IDS = 8;
inline constexpr int REQ_CONTRACT_DATA = 9;
inline constexpr int REQ_ALL_OPEN_ORDERS = 16;
inline constexpr int REQ_MANAGED_ACCTS = 17;
inline constexpr int REQ_CURRENT_TIME = 49;
inline constexpr int REQ_GLOBAL_CANCEL = 58;
inline constexpr int REQ_MARKET_DATA_TYPE = 59;
inline constexpr int REQ_POSITIONS = 61;
inline constexpr int REQ_ACCOUNT_SUMMARY = 62;
inline constexpr int CANCEL_ACCOUNT_SUMMARY = 63;
inline constexpr int CANCEL_POSITIONS = 64;
inline constexpr int START_API = 71;
inline constexpr int REQ_MATCHING_SYMBOLS = 81;
inline constexpr int REQ_PNL = 92;
inline constexpr int CANCEL_PNL = 93;
}  // namespace out

// Ids of the messages the gateway sends.
namespace in {
inline constexpr int TICK_PRICE = 1;
inline constexpr int TICK_SIZE = 2;
inline constexpr int ORDER_STATUS = 3;
inline constexpr int ERR_MSG = 4;
inline constexpr int OPEN_ORDER = 5;
inline constexpr int NEXT_VALID_ID = 9;
inline constexpr int CONTRACT_DATA = 10;
inline constexpr int EXECUTION_DATA = 11;
inline constexpr int MANAGED_ACCTS = 15;
inline constexpr int TICK_GENERIC = 45;
inline constexpr int TICK_STRING = 46;
inline constexpr int CURRENT_TIME = 49;
inline constexpr int CONTRACT_DATA_END = 52;
inline constexpr int OPEN_ORDER_END = 53;
inline constexpr int EXECUTION_DATA_END = 55;
inline constexpr int TICK_SNAPSHOT_END = 57;
inline constexpr int MARKET_DATA_TYPE = 58;
inline constexpr int COMMISSION_REPORT = 59;
inline constexpr int POSITION_DATA = 61;
inline constexpr int POSITION_END = 62;
inline constexpr int ACCOUNT_SUMMARY = 63;
inline constexpr int ACCOUNT_SUMMARY_END = 64;
inline constexpr int SYMBOL_SAMPLES = 79;
inline constexpr int TICK_REQ_PARAMS = 81;
inline constexpr int PNL = 94;
inline constexpr int CURRENT_TIME_IN_MILLIS = 109;
}  // namespace in

}  // namespace tollvane::tws
