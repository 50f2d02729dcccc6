// The market-data messages: TICK_PRICE, TICK_SIZE, TICK_GENERIC, TICK_STRING,
// TICK_SNAPSHOT_END, MARKET_DATA_TYPE and TICK_REQ_PARAMS. None has a layout gate inside
// 187..200; all but TICK_REQ_PARAMS still start with a message version, which is read and
// ignored (its value has never meant anything to the layout here).

#include "tws/decoders.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws {

// The null result is more than a missing name: decode_market_data uses it to recognise ids that
// are not market data. A new message therefore needs a case here as well as one in the decoder.
const char* market_data_message_name(int message_id) {
  switch (message_id) {
    case in::TICK_PRICE:
      return "TICK_PRICE";
    case in::TICK_SIZE:
      return "TICK_SIZE";
    case in::TICK_GENERIC:
      return "TICK_GENERIC";
    case in::TICK_STRING:
      return "TICK_STRING";
    case in::TICK_SNAPSHOT_END:
      return "TICK_SNAPSHOT_END";
    case in::MARKET_DATA_TYPE:
      return "MARKET_DATA_TYPE";
    case in::TICK_REQ_PARAMS:
      return "TICK_REQ_PARAMS";
    default:
      return nullptr;
  }
}

const char* market_data_message_name(const MarketDataMessage& message) {
  // Indexed by the alternative that the body holds, so the order must match the order of the
  // body's types: index 1 gives TICK_SIZE. A type added to the body needs its id at the same place
  // here.
  static constexpr int kIds[] = {in::TICK_PRICE,     in::TICK_SIZE,         in::TICK_GENERIC,
                                 in::TICK_STRING,    in::TICK_SNAPSHOT_END, in::MARKET_DATA_TYPE,
                                 in::TICK_REQ_PARAMS};
  return market_data_message_name(kIds[message.body.index()]);
}

namespace detail {

std::optional<Incoming> decode_market_data(int message_id, FieldReader& r) {
  MarketDataMessage m;
  // Handled ahead of the others because it has no message version; the skip below would discard
  // its request id.
  if (message_id == in::TICK_REQ_PARAMS) {
    m.req_id = r.int32("reqId");
    TickReqParams params;
    params.min_tick = r.float64("minTick");
    r.string("bboExchange", params.bbo_exchange);
    params.snapshot_permissions = r.int32("snapshotPermissions");
    m.body = std::move(params);
    return m;
  }
  // Tested before any field is read, so an id that isn't market data leaves the reader where it
  // was.
  if (market_data_message_name(message_id) == nullptr) return std::nullopt;
  r.skip("version");
  m.req_id = r.int32("reqId");
  switch (message_id) {
    case in::TICK_PRICE: {
      TickPrice price;
      price.tick_type = r.int32("tickType");
      price.price = r.float64("price");
      // Price and size arrive in one message; the size is kept as decimal text while the price
      // becomes a double.
      price.size = r.decimal("size");
      price.attr_mask = r.int32("attrMask");
      m.body = std::move(price);
      break;
    }
    case in::TICK_SIZE: {
      TickSize size;
      size.tick_type = r.int32("tickType");
      size.size = r.decimal("size");
      m.body = std::move(size);
      break;
    }
    case in::TICK_GENERIC: {
      TickGeneric generic;
      generic.tick_type = r.int32("tickType");
      generic.value = r.float64("value");
      m.body = generic;
      break;
    }
    case in::TICK_STRING: {
      TickString text;
      text.tick_type = r.int32("tickType");
      r.string("value", text.value);
      m.body = std::move(text);
      break;
    }
    case in::TICK_SNAPSHOT_END:
      // Nothing follows the request id, but the body must still be set, since its type is what
      // identifies the message.
      m.body = TickSnapshotEnd{};
      break;
    case in::MARKET_DATA_TYPE:
      m.body = MarketDataType{r.int32("marketDataType")};
      break;
    // The name check above lets through only ids that have a case here, apart from
    // TICK_REQ_PARAMS, which has already returned.
    default:
      break;
  }
  return m;
}

}  // namespace detail
}  // namespace tollvane::tws
