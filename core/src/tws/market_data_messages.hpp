#pragma once
// The market-data messages of a REQ_MKT_DATA stream, and the tick type ids this client
// turns into quotes. Every one of them carries the request id of its stream; the gateway
// keeps sending them until CANCEL_MKT_DATA (or TICK_SNAPSHOT_END for a snapshot).

#include <cstdint>
#include <string>
#include <variant>

#include "tws/decimal.hpp"

namespace tollvane::tws {

// Tick type ids (IB's enumeration; ids not listed here are ignored by this client, and new
// ones appear with every release, so none of them may be treated as the last).
namespace tick {
inline constexpr int32_t BID_SIZE = 0;
inline constexpr int32_t BID = 1;
inline constexpr int32_t ASK = 2;
inline constexpr int32_t ASK_SIZE = 3;
inline constexpr int32_t LAST = 4;
inline constexpr int32_t LAST_SIZE = 5;
inline constexpr int32_t LAST_TIMESTAMP = 45;  // TICK_STRING, epoch seconds
inline constexpr int32_t DELAYED_BID = 66;
inline constexpr int32_t DELAYED_ASK = 67;
inline constexpr int32_t DELAYED_LAST = 68;
inline constexpr int32_t DELAYED_BID_SIZE = 69;
inline constexpr int32_t DELAYED_ASK_SIZE = 70;
inline constexpr int32_t DELAYED_LAST_SIZE = 71;
inline constexpr int32_t DELAYED_LAST_TIMESTAMP = 88;
}  // namespace tick

// REQ_MARKET_DATA_TYPE values and the MARKET_DATA_TYPE a stream reports.
namespace market_data_type {
inline constexpr int32_t LIVE = 1;
inline constexpr int32_t FROZEN = 2;
inline constexpr int32_t DELAYED = 3;
inline constexpr int32_t DELAYED_FROZEN = 4;
}  // namespace market_data_type

// TICK_PRICE: a price; for bid, ask and last (live or delayed) it also carries that
// price's size. A price of -1 means "no quote".
struct TickPrice {
  int32_t tick_type = 0;
  double price = 0;
  Decimal size;           // unset when the gateway sent none
  int32_t attr_mask = 0;  // bit 0 can auto-execute, bit 1 past limit, bit 2 pre-open
  bool operator==(const TickPrice&) const = default;
};

// TICK_SIZE: a size (bid, ask, last, volume, ...); may be fractional.
struct TickSize {
  int32_t tick_type = 0;
  Decimal size;
  bool operator==(const TickSize&) const = default;
};

struct TickGeneric {
  int32_t tick_type = 0;
  double value = 0;
  bool operator==(const TickGeneric&) const = default;
};

struct TickString {
  int32_t tick_type = 0;
  std::string value;
  bool operator==(const TickString&) const = default;
};

struct TickSnapshotEnd {
  bool operator==(const TickSnapshotEnd&) const = default;
};

// MARKET_DATA_TYPE: what the stream delivers from now on (live, frozen, delayed, ...).
struct MarketDataType {
  int32_t type = 0;
  bool operator==(const MarketDataType&) const = default;
};

struct TickReqParams {
  double min_tick = 0;
  std::string bbo_exchange;
  int32_t snapshot_permissions = 0;
  bool operator==(const TickReqParams&) const = default;
};

// One message of a market-data stream.
struct MarketDataMessage {
  int32_t req_id = 0;
  std::variant<TickPrice, TickSize, TickGeneric, TickString, TickSnapshotEnd, MarketDataType, TickReqParams>
      body;
  bool operator==(const MarketDataMessage&) const = default;
};

// The protocol name of a market-data message id ("TICK_PRICE", ...), or null for other ids.
const char* market_data_message_name(int message_id);
// The protocol name of a decoded market-data message.
const char* market_data_message_name(const MarketDataMessage& message);

}  // namespace tollvane::tws
