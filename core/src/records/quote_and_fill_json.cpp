// The JSON forms of quotes and fills.

#include <cmath>

#include "records/quote_and_fill_json.hpp"
#include "tollvane/json_or_null.hpp"

namespace tollvane {
namespace {

// JSON has no way to write NaN or infinity, so those become null just as an absent value does.
nlohmann::ordered_json number_or_null(const std::optional<double>& value) {
  return finite_or_null<nlohmann::ordered_json>(value);
}

}  // namespace

nlohmann::ordered_json quote_to_json(const PriceQuote& quote) {
  // ordered_json keeps keys in the order of insertion, so the sequence of assignments below is the
  // sequence in the output; moving a line changes the text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["symbol"] = quote.symbol;
  out["bid"] = number_or_null(quote.bid);
  out["bidSize"] = number_or_null(quote.bid_size);
  out["ask"] = number_or_null(quote.ask);
  out["askSize"] = number_or_null(quote.ask_size);
  out["last"] = number_or_null(quote.last);
  out["lastSize"] = number_or_null(quote.last_size);
  out["timestamp"] =
      quote.timestamp ? nlohmann::ordered_json(*quote.timestamp) : nlohmann::ordered_json(nullptr);
  if (quote.delayed) out["delayed"] = true;
  return out;
}

nlohmann::ordered_json fill_to_json(const Fill& fill) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Milliseconds are cut off: 1999 gives "1970-01-01T00:00:01Z". A time outside the years
  // epoch_ms_to_iso can write comes out as an empty string, so null stands only for an absent
  // time.
  out["time"] =
      fill.time ? nlohmann::ordered_json(epoch_ms_to_iso(*fill.time)) : nlohmann::ordered_json(nullptr);
  out["symbol"] = fill.symbol;
  out["side"] = fill.side;
  out["quantity"] = fill.quantity;
  out["price"] = fill.price;
  out["commission"] = number_or_null(fill.commission);
  out["commissionCurrency"] = fill.commission_currency ? nlohmann::ordered_json(*fill.commission_currency)
                                                       : nlohmann::ordered_json(nullptr);
  out["account"] = fill.account;
  out["orderId"] = fill.order_id;
  out["execId"] = fill.exec_id;
  return out;
}

}  // namespace tollvane
