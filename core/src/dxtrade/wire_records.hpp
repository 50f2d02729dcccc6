#pragma once
// The JSON records in which the DXtrade platform's push messages arrive. Member names are
// the platform's keys, in the platform's spelling; they exist only to be decoded
// (wire_records_decode.hpp) and converted into the broker-neutral records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tollvane/types.hpp"

namespace tollvane::dxtrade {

// One trading account as the platform reports it.
struct DxTradeAccount {
  nlohmann::json id;  // number or text in practice; null accepted
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;

  // The broker-neutral account: id as text (value_to_string), the rest taken over.
  [[nodiscard]] Account into_normalized() &&;
  bool operator==(const DxTradeAccount&) const = default;
};

// Body of "ACCOUNTS".
struct AccountsBody {
  std::optional<DxTradeAccount> currentAccount;
  std::vector<DxTradeAccount> availableAccounts;
};

// Body of "ACCOUNT_METRICS".
struct AccountMetricsBody {
  std::optional<AccountMetrics> allMetrics;
};

// One element of a "QUOTE" array.
struct QuoteWire {
  std::optional<std::string> symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> markPrice;
  std::optional<std::int64_t> date;  // epoch milliseconds
};

// One element of a "TRADE" array.
struct TradeWire {
  std::optional<std::string> symbol;
  std::optional<double> last;
  std::optional<std::int64_t> volume;
  std::optional<std::int64_t> quantity;
  std::optional<std::int64_t> time;  // epoch milliseconds
  std::optional<std::int64_t> lastDirection;
};

// One element of a "SUMMARY" array: day statistics, decoded but not used further.
struct SummaryWire {
  std::optional<std::string> symbol;
  std::optional<double> dayHigh;
  std::optional<double> dayLow;
  std::optional<double> dayOpen;
  std::optional<double> dayClosePrice;
  std::optional<double> prevDayClose;
  std::optional<std::int64_t> openInterest;
  std::optional<std::int64_t> quantity;
};

// Body of "SHORT_LOCATE_DESTINATIONS".
struct ShortLocateDestinationsBody {
  std::vector<std::string> destinationCodes;
};

// One element of a "SHORT_LOCATE_ORDER" array: one of the account's locate orders.
struct ShortLocateOrderWire {
  std::int64_t orderId = 0;
  std::string accountId;
  std::string accountCode;
  std::int64_t createdTime = 0;  // epoch ms; 0 or less: unknown
  std::string state;             // PRICE_INQUIRED, LOCATE_OFFER_RECEIVED, ...
  std::string symbol;
  std::int64_t requestedQuantity = 0;
  std::int64_t offerQuantity = 0;  // 0 or less: no offer
  std::int64_t filledQuantity = 0;
  double offerPrice = 0.0;  // per share
  double fillPrice = 0.0;
  double totalPrice = 0.0;
  std::string provider;        // the locate destination
  std::int64_t expiresIn = 0;  // absolute epoch ms despite the name; 0 or less: none
  std::optional<std::string> rejectReason;
};

// Body of "SHORT_LOCATE_UPDATE", "SHORT_LOCATE_QUOTE", "SHORT_LOCATE_STATUS" and
// "SHORT_LOCATE_REQUEST".
struct ShortLocateUpdateBody {
  std::optional<std::string> id;
  std::optional<std::string> requestId;
  std::optional<std::string> symbol;
  std::optional<std::int64_t> requestedQuantity;
  std::optional<std::int64_t> quantity;
  std::optional<std::string> destination;
  std::optional<std::string> status;
  std::optional<std::int64_t> availableQuantity;
  std::optional<double> rate;
  std::optional<double> ratePerShare;
  std::optional<double> totalCost;
  std::optional<std::string> expiresAt;  // as the platform writes it
  std::optional<std::int64_t> expirationTime;
  std::optional<std::int64_t> createdTime;
  std::optional<std::string> message;
};

// Body of "USER_SETTINGS": the web client's stored settings.
struct UserSettingsBody {
  std::map<std::string, std::string> settings;
};

// Body of "CMEG_DEFAULT_BROKERAGE_ROUTING": account id -> instrument type -> route.
struct DefaultRoutesBody {
  std::map<std::string, std::map<std::string, std::string>> defaultRoutes;
};

}  // namespace tollvane::dxtrade
