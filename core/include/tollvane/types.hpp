#pragma once
// Broker-neutral records that every part of the core exchanges. Where a record has a
// JSON form, its member names are the DXtrade platform's keys, spelled exactly; the
// reading rules live in json_forms.hpp beside the strict JSON decoding helper.
// No third-party JSON type appears here: values the core keeps without reading them are
// held as their JSON text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollvane {

// A JSON value kept as delivered, without being interpreted: its compact text, with the
// members of an object in the order and number they arrived ("{\"AAPL\":1}", "17", "\"x\"").
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};

struct Account {
  std::string id;
  std::optional<std::string> account_code;
  std::optional<std::string> cash_type;
  std::optional<std::vector<std::string>> trade_asset_types;
  std::optional<std::string> currency;
  std::optional<bool> paper_money;

  // Only an explicit paper flag makes a paper account; absent counts as live.
  [[nodiscard]] bool is_paper() const { return paper_money.value_or(false); }
  bool operator==(const Account&) const = default;
};

struct AccountMetrics {
  std::optional<double> availableFunds;
  std::optional<double> openPl;
  std::optional<double> equity;
  std::optional<double> initialMargin;
  std::optional<double> maintenanceMargin;
  std::optional<double> netLiquidation;
  std::optional<double> cashWithoutLoan;
  std::optional<double> stockBuyingPower;
  std::optional<double> settledFunds;
  std::optional<double> dayClosedPl;
  std::optional<double> dayNetPl;
  std::optional<double> dayOpenPl;
  bool operator==(const AccountMetrics&) const = default;
};

struct OrderLeg {
  std::optional<std::string> instrument;
  std::optional<std::string> positionEffect;
  std::optional<double> price;
  std::optional<double> legRatio;
  std::optional<double> quantity;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<double> averagePrice;
  bool operator==(const OrderLeg&) const = default;
};

struct Order {
  std::optional<std::string> account;
  std::optional<std::string> orderId;
  std::optional<std::string> orderCode;
  std::optional<std::int64_t> version;
  std::optional<std::string> clientOrderId;
  std::optional<std::string> actionCode;
  std::optional<std::int64_t> legCount;
  std::optional<std::string> type;
  std::optional<std::string> instrument;
  std::optional<std::string> status;
  std::optional<bool> finalStatus;
  std::optional<std::string> side;
  std::optional<std::string> tif;
  std::optional<std::vector<OrderLeg>> legs;
  std::optional<std::string> issueTime;
  std::optional<std::string> transactionTime;
  std::optional<std::string> orderChainId;
  std::optional<double> quantity;
  std::optional<double> limitPrice;
  std::optional<double> averagePrice;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<std::string> rejectReason;
  std::optional<std::string> timeInForce;
  // Read only: kept as delivered, never written back.
  std::optional<JsonText> instruments;
  std::optional<std::int64_t> createdTime;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::int64_t> lastFillTime;
  // The trigger price of a stop or stop-limit order (DXtrade's "stopPrice", IB's auxPrice).
  std::optional<double> stopPrice;
  // IB only: the order's permanent id, which TWS shows and which stays when the order id is 0.
  std::optional<std::string> permId;
  // IB only: the API client that placed the order (0 for an order entered in TWS). Only that
  // client may change or cancel it.
  std::optional<std::int64_t> clientId;
  bool operator==(const Order&) const = default;
};

// IB: an order entered by hand in TWS reaches an API client with order id 0 until a client
// with id 0 binds it; such an order cannot be modified or cancelled through its id, and only
// its permId tells it apart from the others.
[[nodiscard]] bool entered_in_tws(const Order& order);

// The order's own quantity as a size, without the sign DXtrade gives a sale (absent when the
// order has no quantity); its side says the direction.
[[nodiscard]] std::optional<double> order_size(const Order& order);

// The text that names an order among the others of a list: its id, or "TWS:" and the permId
// for an order entered in TWS ("?" when there is neither).
[[nodiscard]] std::string order_label(const Order& order);

// The order's first leg, or null for an order without legs (every IB order). A multi-leg
// DXtrade order carries the figures it is filled against on its legs.
[[nodiscard]] const OrderLeg* first_leg(const Order& order);

// Whether a status is one the order ends in (filled, cancelled, rejected or expired), in the
// words of either broker: DXtrade's "COMPLETED" and "CANCELED", IB's "FILLED" and "CANCELLED".
[[nodiscard]] bool is_final_order_status(std::string_view status);

struct PositionKey {
  std::optional<std::string> instrumentId;
  std::optional<std::string> positionCode;
  bool operator==(const PositionKey&) const = default;
};

struct Position {
  std::optional<std::string> uid;
  std::optional<std::string> accountId;
  std::optional<PositionKey> positionKey;
  std::optional<double> quantity;
  std::optional<double> cost;       // total cost of the holding
  std::optional<double> costBasis;  // cost per unit
  std::optional<double> openCost;
  std::optional<double> marginRate;
  std::optional<JsonText> time;
  std::optional<JsonText> modifiedTime;
  std::optional<std::string> userLogin;
  std::optional<double> takeProfit;
  std::optional<double> stopLoss;
  std::optional<std::string> symbol;
  bool operator==(const Position&) const = default;
};

struct Instrument {
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> currency;
  std::optional<std::int64_t> currencyPrecision;
  std::optional<std::int64_t> precision;
  std::optional<double> pipsSize;
  std::optional<double> quantityIncrement;
  std::optional<std::int64_t> quantityPrecision;
  std::optional<double> priceIncrement;
  std::optional<double> lotSize;
  // The smallest quantity an order may have (IB's minSize); absent when the broker states none.
  std::optional<double> minimumQuantity;
  std::optional<double> multiplier;
  std::optional<bool> open;
  std::optional<std::string> tradingHours;
  std::optional<std::map<std::string, std::string>> additionalFields;
  bool operator==(const Instrument&) const = default;
};

// One market-data update; carries only what the broker sent.
struct PriceQuote {
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<std::int64_t> timestamp;
  std::string symbol;
  // The sizes that go with bid, ask and last (IB sends them; DXtrade quotes carry none).
  std::optional<double> bid_size{};
  std::optional<double> ask_size{};
  std::optional<double> last_size{};
  // True when the values are delayed rather than real-time (IB without a live market-data
  // subscription); false for every real-time update.
  bool delayed = false;
  bool operator==(const PriceQuote&) const = default;

  // Takes the values an update carries and keeps the rest: a quote stream sends only what
  // changed. The delay flag always follows the newest update.
  void merge(const PriceQuote& update);
};

struct SymbolSuggest {
  std::optional<double> tick_size;
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> exchange;
  bool operator==(const SymbolSuggest&) const = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// The value's name: "Pending", "Quoted", ...
const char* to_string(ShortLocateStatus status);

struct ShortLocateQuote {
  std::string expires_at;  // ISO time or empty
  std::int64_t available = 0;
  double rate_per_share = 0.0;
  double total_cost = 0.0;
  bool operator==(const ShortLocateQuote&) const = default;
};

struct ShortLocateRequest {
  std::string id;
  std::string symbol;
  std::string destination;
  std::string created_at;  // "%Y-%m-%dT%H:%M:%SZ"
  std::optional<ShortLocateQuote> quote;
  std::int64_t quantity = 0;
  ShortLocateStatus status = ShortLocateStatus::Pending;
  bool operator==(const ShortLocateRequest&) const = default;
};

// One execution (fill) of an order, as the broker reported it.
struct Fill {
  std::optional<std::int64_t> time;  // ms since 1970 UTC; absent when the broker's time was unreadable
  std::string symbol;
  std::string side;     // "BUY" or "SELL"
  double quantity = 0;  // shares of this fill, positive
  double price = 0;
  std::optional<double> commission;  // absent when the broker reported none
  std::optional<std::string> commission_currency;
  std::string account;
  std::string order_id;
  std::string exec_id;  // the broker's identity of the fill
  bool operator==(const Fill&) const = default;
};

// Milliseconds since 1970-01-01 UTC as "%Y-%m-%dT%H:%M:%SZ" (floor division, so -1 is
// 1969-12-31T23:59:59Z); the empty text when the instant is outside the calendar range.
std::string epoch_ms_to_iso(std::int64_t ms);

// The history dump's form of an order as JSON text indented by `indent` spaces: exactly 24
// keys in declaration order, absent and non-finite values as null; instruments and the three
// time stamps are never written. An order that cannot be written (text that is not UTF-8)
// gives the empty text.
std::string order_json_text(const Order& order, int indent);

}  // namespace tollvane
