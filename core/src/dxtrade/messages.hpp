#pragma once
// The DXtrade push channel's typed messages. The message model around them is a pure
// function of its input (apart from the clock for short-locate requests without a creation
// time, and the debug switch); the transport feeds it the frames it reads:
//
//   for each text frame:
//     AtmosphereFrame frame = parse_atmosphere_frame(text);        // atmosphere_frame.hpp
//     for (auto& message : frame.messages)                          // envelope.hpp decodes each
//       for (auto& event : into_broker_events(std::move(message)))  // broker_events.hpp
//         state.apply(std::move(event));

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dxtrade/wire_records.hpp"
#include "tollvane/error.hpp"
#include "tollvane/events.hpp"
#include "tollvane/types.hpp"

namespace tollvane::dxtrade {

namespace message {
struct Accounts {  // "ACCOUNTS"
  std::vector<DxTradeAccount> available;
  std::optional<DxTradeAccount> current;
  bool operator==(const Accounts&) const = default;
};
struct AccountSwitched {  // "ACCOUNT_SWITCHED"
  std::string account_id;
  bool operator==(const AccountSwitched&) const = default;
};
struct Metrics {  // "ACCOUNT_METRICS"
  AccountMetrics metrics;
  std::string account_id;
  bool operator==(const Metrics&) const = default;
};
struct Orders {  // "ORDERS"
  std::string account_id;
  std::vector<Order> orders;
  bool operator==(const Orders&) const = default;
};
struct Positions {  // "POSITIONS"
  std::string account_id;
  std::vector<Position> positions;
  bool operator==(const Positions&) const = default;
};
struct Instruments {  // "INSTRUMENTS"
  std::vector<Instrument> instruments;
  bool operator==(const Instruments&) const = default;
};
struct Quotes {  // "QUOTE"
  std::vector<PriceQuote> quotes;
  bool operator==(const Quotes&) const = default;
};
struct Trades {  // "TRADE"
  std::vector<PriceQuote> quotes;
  bool operator==(const Trades&) const = default;
};
struct Summaries {  // "SUMMARY": day statistics reach no record, so always empty
  std::vector<PriceQuote> quotes;
  bool operator==(const Summaries&) const = default;
};
struct ShortLocateDestinations {  // "SHORT_LOCATE_DESTINATIONS"
  std::vector<std::string> destinations;
  bool operator==(const ShortLocateDestinations&) const = default;
};
struct ShortLocateUpdate {  // "SHORT_LOCATE_UPDATE" / "_QUOTE" / "_STATUS" / "_REQUEST"
  ShortLocateRequest request;
  bool operator==(const ShortLocateUpdate&) const = default;
};
struct ShortLocateOrders {  // "SHORT_LOCATE_ORDER"
  std::vector<ShortLocateRequest> requests;
  bool operator==(const ShortLocateOrders&) const = default;
};
struct DefaultRoutes {  // "CMEG_DEFAULT_BROKERAGE_ROUTING"
  std::map<std::string, std::map<std::string, std::string>> routes;
  bool operator==(const DefaultRoutes&) const = default;
};
struct UserSettings {  // "USER_SETTINGS"
  std::map<std::string, std::string> settings;
  bool operator==(const UserSettings&) const = default;
};
struct OrderRejection {  // "MESSAGE" carrying a trade-log rejection
  std::string code;
  std::string symbol;
  std::string reason;
  bool operator==(const OrderRejection&) const = default;
};
struct Unhandled {  // any other type, and every body that cannot be used
  std::string message_type;
  nlohmann::json body;
  bool operator==(const Unhandled&) const = default;
};
}  // namespace message

using DxTradeMessage =
    std::variant<message::Accounts, message::AccountSwitched, message::Metrics, message::Orders,
                 message::Positions, message::Instruments, message::Quotes, message::Trades,
                 message::Summaries, message::ShortLocateDestinations, message::ShortLocateUpdate,
                 message::ShortLocateOrders, message::DefaultRoutes, message::UserSettings,
                 message::OrderRejection, message::Unhandled>;

}  // namespace tollvane::dxtrade
