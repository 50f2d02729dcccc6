#pragma once
// The JSON bodies of DXtrade order entry, as the platform's web client builds them. Kept
// apart from the requests so the rules can be checked without a network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tollvane::dxtrade {

// What one order consists of (the front end's OrderTicket plus what the handle adds: the
// account, the request id and the default stock route; the web client's instrument id,
// which the handle does not know and leaves out).
struct OrderRequest {
  std::optional<std::string> account_id;  // absent: "accountId" is the empty text
  std::string request_id;
  std::optional<std::string> default_stock_route;  // present: "additionalParameters"
  std::string symbol;
  std::string side;
  double quantity = 0.0;
  std::string order_type;
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  std::string time_in_force;
  std::optional<std::string> position_effect;  // absent: "OPENING"
  std::optional<std::string> instrument_id;    // sent only when it reads as a signed 64-bit integer
};

// The quantity as the platform wants it: its magnitude, negative for the side "SELL".
// A whole number other than zero is a JSON integer (saturated to the signed 64-bit range,
// the infinities included); zero and fractions stay floating point (0.0, -0.0, 0.5), and
// NaN is written as null by the writer.
nlohmann::json signed_quantity(std::string_view side, double quantity);

// An instrument id as a signed 64-bit decimal integer: optional "+" or "-", at least one
// digit and nothing else, within range. Anything else is no id.
std::optional<std::int64_t> parse_instrument_id(std::string_view text);

// The order object (written with json::write_compact, its keys come out byte-ordered).
nlohmann::json order_body(const OrderRequest& order);

// What the platform's pre-check reply says, as label/value texts: the resulting buying
// power and its estimated change, the pattern-day-trader flag; an excerpt of any other reply.
std::vector<std::pair<std::string, std::string>> precheck_figures(const std::string& reply);

// The position-close object: "positionKey" (its "accountId" left out when absent) and
// "requestId".
nlohmann::json close_body(const std::optional<std::string>& account_id, const std::string& position_code,
                          const std::string& symbol, const std::string& request_id);

}  // namespace tollvane::dxtrade
