/*
 * Turns parsed JSON elements into the domain records. The decode functions pass each member
 * through a RecordReader and end with finish, which gives either the record or the failure. Orders
 * in a list first take a quicker route: ListedMembers finds the wanted members in one pass, and
 * plain readers fill the record straight from them. When that route gives up, read_order_list
 * starts again on a fresh order with read_order, whose RecordReader supplies the error. Both
 * routes have to know the same members and treat them alike, so a member added to read_order also
 * belongs in kOrderMembers and read_plain_order.
 */
#include "records/json_forms.hpp"

#include <array>
#include <cstdint>

namespace tollvane::json {
namespace {

Result<std::vector<OrderLeg>> read_legs(Element value) {
  return read_list(value, decode_order_leg);
}

Result<std::map<std::string, std::string>> read_text_map(Element value) {
  return read_map(value, read_string);
}

// Values kept as delivered: their compact text, read again only where a member is needed.
Result<JsonText> read_json_text(Element value) {
  return JsonText{compact_text(value)};
}

}  // namespace

Result<AccountMetrics> decode_account_metrics(Element value) {
  AccountMetrics metrics;
  RecordReader in(value, "struct AccountMetrics");
  in.optional("availableFunds", metrics.availableFunds, read_f64);
  in.optional("openPl", metrics.openPl, read_f64);
  in.optional("equity", metrics.equity, read_f64);
  in.optional("initialMargin", metrics.initialMargin, read_f64);
  in.optional("maintenanceMargin", metrics.maintenanceMargin, read_f64);
  in.optional("netLiquidation", metrics.netLiquidation, read_f64);
  in.optional("cashWithoutLoan", metrics.cashWithoutLoan, read_f64);
  in.optional("stockBuyingPower", metrics.stockBuyingPower, read_f64);
  in.optional("settledFunds", metrics.settledFunds, read_f64);
  in.optional("dayClosedPl", metrics.dayClosedPl, read_f64);
  in.optional("dayNetPl", metrics.dayNetPl, read_f64);
  in.optional("dayOpenPl", metrics.dayOpenPl, read_f64);
  // The record is moved into finish, so `metrics` must not be used after this call; the other
  // decoders end the same way.
  return in.finish(std::move(metrics));
}

Result<OrderLeg> decode_order_leg(Element value) {
  OrderLeg leg;
  RecordReader in(value, "struct OrderLeg");
  in.optional("instrument", leg.instrument, read_string);
  in.optional("positionEffect", leg.positionEffect, read_string);
  in.nan_as_none("price", leg.price);
  in.nan_as_none("legRatio", leg.legRatio);
  in.nan_as_none("quantity", leg.quantity);
  in.nan_as_none("filledQuantity", leg.filledQuantity);
  in.nan_as_none("remainingQuantity", leg.remainingQuantity);
  in.nan_as_none("averagePrice", leg.averagePrice);
  return in.finish(std::move(leg));
}

namespace {

// Reads every member of an order; `instruments` receives the element of "instruments".
void read_order(RecordReader& in, Order& order, std::optional<Element>& instruments) {
  in.optional("account", order.account, read_string);
  in.string_or_number("orderId", order.orderId);
  in.optional("orderCode", order.orderCode, read_string);
  in.optional("version", order.version, read_i64);
  in.optional("clientOrderId", order.clientOrderId, read_string);
  in.optional("actionCode", order.actionCode, read_string);
  in.optional("legCount", order.legCount, read_i64);
  in.optional("type", order.type, read_string);
  in.optional("instrument", order.instrument, read_string);
  in.optional("status", order.status, read_string);
  in.optional("finalStatus", order.finalStatus, read_bool);
  in.optional("side", order.side, read_string);
  in.optional("tif", order.tif, read_string);
  in.optional("legs", order.legs, read_legs);
  in.optional("issueTime", order.issueTime, read_string);
  in.optional("transactionTime", order.transactionTime, read_string);
  in.string_or_number("orderChainId", order.orderChainId);
  in.nan_as_none("quantity", order.quantity);
  in.nan_as_none("limitPrice", order.limitPrice);
  in.nan_as_none("averagePrice", order.averagePrice);
  in.nan_as_none("filledQuantity", order.filledQuantity);
  in.nan_as_none("remainingQuantity", order.remainingQuantity);
  in.optional("rejectReason", order.rejectReason, read_string);
  in.optional("timeInForce", order.timeInForce, read_string);
  if (in.ok()) {
    // As in.optional(..., read_json_text), keeping the element.
    auto value = in.member("instruments");
    // The state is asked again after the lookup, so that a failure found by the lookup itself
    // leaves both outputs unset. A JSON null counts as absent.
    if (in.ok() && value && !value->is_null()) {
      // The order gets its own text, while the element refers to the parsed document and can be
      // used only as long as that parse lives.
      order.instruments = JsonText{compact_text(*value)};
      instruments = *value;
    }
  }
  in.optional("createdTime", order.createdTime, read_i64);
  in.optional("modifiedTime", order.modifiedTime, read_i64);
  in.optional("lastFillTime", order.lastFillTime, read_i64);
  in.nan_as_none("stopPrice", order.stopPrice);
}

// The members of one object that a record lists, found in one pass over the object:
// `in[i]` is the member named `names[i]`, null when the object has no such member.
// Members the record does not list are passed over.
template <std::size_t N>
class ListedMembers {
 public:
  // False when `value` is not an object or a listed name is given twice.
  bool find_in(Element value, const std::array<std::string_view, N>& names) {
    // `present_` has one bit per name, and shifting 1U by 32 or more is undefined. The 29 order
    // members leave three bits to spare.
    static_assert(N <= 32);
    simdjson::dom::object object;
    if (value.get(object) != simdjson::SUCCESS) return false;
    std::size_t next = 0;  // members mostly come in the listed order: try the next name first
    for (auto member : object) {
      // The test `next < N` keeps the guess inside the array once the last name has matched. With
      // kOrderMembers, "quantity" (index 11) makes 12, "limitPrice", the next guess. If
      // "stopPrice" follows instead, the guess misses, index_of finds 13, and guessing goes on
      // from 14. A wrong guess therefore costs one search but never changes the result.
      std::size_t index = next < N && same_name(names[next], member.key) ? next : index_of(names, member.key);
      // An unlisted member leaves `next` alone, so the guess still fits the listed member that
      // comes after it.
      if (index == N) continue;
      // A repeated name ends the search even when both values are equal, because neither one could
      // be preferred without hiding the other.
      if (present_ & (1U << index)) return false;
      present_ |= 1U << index;
      values_[index] = member.value;
      next = index + 1;
    }
    return true;
  }

  // The pointer leads into this object, so it must not outlive it. The bit is tested first because
  // an entry of `values_` without its bit was never filled. `index` has to be below N.
  const Element* operator[](std::size_t index) const {
    return present_ & (1U << index) ? &values_[index] : nullptr;
  }

 private:
  // Gives N, one past the last index, when no name matches; find_in relies on that to pass over
  // unlisted members.
  static std::size_t index_of(const std::array<std::string_view, N>& names, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (same_name(names[i], key)) return i;
    }
    return N;
  }

  std::array<Element, N> values_;  // only the present ones are set
  // Bit i is set exactly when values_[i] holds the member called names[i]. With bits 0 and 2 set
  // the value is 5, and asking for index 1 gives null.
  std::uint32_t present_ = 0;
};

// Runs during compilation only, so the member names at the call sites become constant indexes with
// no lookup left at run time. A name missing from the list does not compile, which keeps the lists
// and the readers in step.
template <std::size_t N>
consteval std::size_t index_in(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  throw "not a listed member";  // stops the compilation
}

// The plain readers below read a member as RecordReader::optional does with read_string,
// read_i64 and read_bool (absent or null give absent), straight into the record, and
// return false where those readers would fail.
bool read_text(const Element* value, std::optional<std::string>& out) {
  // Absent and null both succeed without touching `out`, so the field has to be empty beforehand.
  if (!value || value->is_null()) return true;
  std::string_view text;
  if (value->get(text) != simdjson::SUCCESS) return false;
  // The view points into the parser's own memory; building the string copies the characters, so
  // the record can outlive the parse.
  out.emplace(text);
  return true;
}

bool read_integer(const Element* value, std::optional<std::int64_t>& out) {
  if (!value || value->is_null()) return true;
  // Only a signed 64-bit integer, as read_i64: an integer above its range is an error.
  if (value->type() != simdjson::dom::element_type::INT64) return false;
  // The type test above has ruled out the error case, so the value is taken without a second
  // check. 9223372036854775807 gets this far; one more is parsed as an unsigned integer and
  // refused, and 3.0 is refused as a double.
  out = value->get_int64().value_unsafe();
  return true;
}

bool read_flag(const Element* value, std::optional<bool>& out) {
  if (!value || value->is_null()) return true;
  bool flag = false;
  // Only JSON true and false pass; 0, 1 and "true" are of another kind and make the reader return
  // false.
  if (value->get(flag) != simdjson::SUCCESS) return false;
  out = flag;
  return true;
}

// As RecordReader::nan_as_none.
std::optional<double> number_or_none(const Element* value) {
  return value ? number_as_double(*value) : std::nullopt;
}

// As RecordReader::string_or_number.
std::optional<std::string> text_or_number(const Element* value) {
  return value ? string_or_number(*value) : std::nullopt;
}

// The order of the names matters for speed only, since find_in tries the name after the last match
// first. Indexes come from leg_member, so names can be moved without touching the reader.
constexpr std::array<std::string_view, 8> kLegMembers{"instrument",        "positionEffect", "price",
                                                      "legRatio",          "quantity",       "filledQuantity",
                                                      "remainingQuantity", "averagePrice"};

consteval std::size_t leg_member(std::string_view name) {
  return index_in(kLegMembers, name);
}

// False leaves `leg` partly filled. The numbers come first because they cannot fail; the two texts
// decide the result.
bool read_plain_leg(Element value, OrderLeg& leg) {
  ListedMembers<kLegMembers.size()> in;
  if (!in.find_in(value, kLegMembers)) return false;
  leg.price = number_or_none(in[leg_member("price")]);
  leg.legRatio = number_or_none(in[leg_member("legRatio")]);
  leg.quantity = number_or_none(in[leg_member("quantity")]);
  leg.filledQuantity = number_or_none(in[leg_member("filledQuantity")]);
  leg.remainingQuantity = number_or_none(in[leg_member("remainingQuantity")]);
  leg.averagePrice = number_or_none(in[leg_member("averagePrice")]);
  return read_text(in[leg_member("instrument")], leg.instrument) &&
         read_text(in[leg_member("positionEffect")], leg.positionEffect);
}

bool read_plain_legs(const Element* value, std::optional<std::vector<OrderLeg>>& out) {
  if (!value || value->is_null()) return true;
  simdjson::dom::array array;
  if (value->get(array) != simdjson::SUCCESS) return false;
  std::vector<OrderLeg> legs(array.size());
  std::size_t i = 0;
  for (Element item : array) {
    if (!read_plain_leg(item, legs[i++])) return false;
  }
  // Handed over only after all legs were read, so a bad leg leaves `out` as it was. An empty array
  // gives an empty list, which stays distinct from an absent one.
  out = std::move(legs);
  return true;
}

// In the order the platform writes them; the members it leaves out come last.
constexpr std::array<std::string_view, 29> kOrderMembers{"orderId",
                                                         "orderCode",
                                                         "version",
                                                         "clientOrderId",
                                                         "actionCode",
                                                         "legCount",
                                                         "type",
                                                         "status",
                                                         "finalStatus",
                                                         "legs",
                                                         "orderChainId",
                                                         "quantity",
                                                         "limitPrice",
                                                         "stopPrice",
                                                         "averagePrice",
                                                         "filledQuantity",
                                                         "remainingQuantity",
                                                         "timeInForce",
                                                         "instruments",
                                                         "createdTime",
                                                         "modifiedTime",
                                                         "lastFillTime",
                                                         "account",
                                                         "instrument",
                                                         "side",
                                                         "tif",
                                                         "issueTime",
                                                         "transactionTime",
                                                         "rejectReason"};

consteval std::size_t order_member(std::string_view name) {
  return index_in(kOrderMembers, name);
}

}  // namespace

// One pass over the order's members finds each listed one, instead of a search among all
// of them per member; the values are read by the same readers as read_order's.
bool read_plain_order(Element value, Order& order, std::optional<Element>& instruments) {
  // After find_in the order object is not searched again: each lookup below is a bit test and an
  // array access at an index fixed during compilation.
  ListedMembers<kOrderMembers.size()> in;
  if (!in.find_in(value, kOrderMembers)) return false;
  order.orderId = text_or_number(in[order_member("orderId")]);
  order.orderChainId = text_or_number(in[order_member("orderChainId")]);
  order.quantity = number_or_none(in[order_member("quantity")]);
  order.limitPrice = number_or_none(in[order_member("limitPrice")]);
  order.stopPrice = number_or_none(in[order_member("stopPrice")]);
  order.averagePrice = number_or_none(in[order_member("averagePrice")]);
  order.filledQuantity = number_or_none(in[order_member("filledQuantity")]);
  order.remainingQuantity = number_or_none(in[order_member("remainingQuantity")]);
  // This `value` hides the parameter of the same name: inside the block it is the "instruments"
  // member, not the whole order.
  if (const Element* value = in[order_member("instruments")]; value && !value->is_null()) {
    order.instruments = JsonText{compact_text(*value)};
    instruments = *value;
  }
  // The chain stops at the first value of the wrong kind and leaves the later fields unset. The
  // result does not say which member failed, which is why read_order_list reads the order a second
  // time for the message.
  return read_text(in[order_member("account")], order.account) &&
         read_text(in[order_member("orderCode")], order.orderCode) &&
         read_integer(in[order_member("version")], order.version) &&
         read_text(in[order_member("clientOrderId")], order.clientOrderId) &&
         read_text(in[order_member("actionCode")], order.actionCode) &&
         read_integer(in[order_member("legCount")], order.legCount) &&
         read_text(in[order_member("type")], order.type) &&
         read_text(in[order_member("instrument")], order.instrument) &&
         read_text(in[order_member("status")], order.status) &&
         read_flag(in[order_member("finalStatus")], order.finalStatus) &&
         read_text(in[order_member("side")], order.side) && read_text(in[order_member("tif")], order.tif) &&
         read_plain_legs(in[order_member("legs")], order.legs) &&
         read_text(in[order_member("issueTime")], order.issueTime) &&
         read_text(in[order_member("transactionTime")], order.transactionTime) &&
         read_text(in[order_member("rejectReason")], order.rejectReason) &&
         read_text(in[order_member("timeInForce")], order.timeInForce) &&
         read_integer(in[order_member("createdTime")], order.createdTime) &&
         read_integer(in[order_member("modifiedTime")], order.modifiedTime) &&
         read_integer(in[order_member("lastFillTime")], order.lastFillTime);
}

Result<Order> decode_order(Element value) {
  Order order;
  // Needed by read_order but dropped on return: a caller of decode_order gets the instruments only
  // as the text in the order.
  std::optional<Element> instruments;
  RecordReader in(value, "struct Order");
  read_order(in, order, instruments);
  return in.finish(std::move(order));
}

Result<std::vector<Order>> read_order_list(Element value, OrderHook each) {
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) return fail(invalid_type(value, "a sequence"));
  std::vector<Order> orders;
  // Room is made up front to spare moving the large orders already read whenever the list grows.
  orders.reserve(array.size());
  for (Element item : array) {
    // The order is built in its final place, so whatever `each` changes through its reference is
    // what the caller receives.
    Order& order = orders.emplace_back();
    std::optional<Element> instruments;
    if (!read_plain_order(item, order, instruments)) {
      // Read again member by member, for the error that names the fault.
      order = Order{};
      // An absent "instruments" would not clear this, so the element left by the first attempt has
      // to go before the second.
      instruments.reset();
      RecordReader in(item, "struct Order");
      read_order(in, order, instruments);
      // finish gets a dummy value just to hand out the error. One bad order fails the whole list
      // and drops the orders read before it. If the second reading succeeds after all, its result
      // counts and the loop goes on.
      if (!in.ok()) return fail(std::move(in.finish(false).error()));
    }
    // Called right after each order is read, in array order. When a later order fails, the hook
    // has already run for the earlier ones although no list is returned. `each` is called without
    // a null test, so it must point to a function.
    each(order, instruments);
  }
  return orders;
}

Result<PositionKey> decode_position_key(Element value) {
  PositionKey key;
  RecordReader in(value, "struct PositionKey");
  in.string_or_number("instrumentId", key.instrumentId);
  in.optional("positionCode", key.positionCode, read_string);
  return in.finish(std::move(key));
}

Result<Position> decode_position(Element value) {
  Position position;
  RecordReader in(value, "struct Position");
  in.optional("uid", position.uid, read_string);
  in.optional("accountId", position.accountId, read_string);
  // The nested decoder has the same shape as read_string and the others, so it serves directly as
  // the reader of this member.
  in.optional("positionKey", position.positionKey, decode_position_key);
  // Position figures use the plain number reader, not the lenient nan_as_none that order
  // quantities go through.
  in.optional("quantity", position.quantity, read_f64);
  in.optional("cost", position.cost, read_f64);
  in.optional("costBasis", position.costBasis, read_f64);
  in.optional("openCost", position.openCost, read_f64);
  in.optional("marginRate", position.marginRate, read_f64);
  // read_json_text has no failing path, so both times are taken in whatever JSON form they arrive,
  // and their meaning is left to whoever reads the text.
  in.optional("time", position.time, read_json_text);
  in.optional("modifiedTime", position.modifiedTime, read_json_text);
  in.optional("userLogin", position.userLogin, read_string);
  in.optional("takeProfit", position.takeProfit, read_f64);
  in.optional("stopLoss", position.stopLoss, read_f64);
  in.optional("symbol", position.symbol, read_string);
  return in.finish(std::move(position));
}

Result<Instrument> decode_instrument(Element value) {
  Instrument instrument;
  RecordReader in(value, "struct Instrument");
  in.string_or_number("id", instrument.id);
  in.optional("symbol", instrument.symbol, read_string);
  in.optional("description", instrument.description, read_string);
  in.optional("type", instrument.type, read_string);
  in.optional("subtype", instrument.subtype, read_string);
  in.optional("currency", instrument.currency, read_string);
  in.optional("currencyPrecision", instrument.currencyPrecision, read_i64);
  in.optional("precision", instrument.precision, read_i64);
  in.optional("pipsSize", instrument.pipsSize, read_f64);
  in.optional("quantityIncrement", instrument.quantityIncrement, read_f64);
  in.optional("quantityPrecision", instrument.quantityPrecision, read_i64);
  in.optional("priceIncrement", instrument.priceIncrement, read_f64);
  in.optional("lotSize", instrument.lotSize, read_f64);
  in.optional("multiplier", instrument.multiplier, read_f64);
  in.optional("open", instrument.open, read_bool);
  in.optional("tradingHours", instrument.tradingHours, read_string);
  // A map of free names to texts: the keys are not fixed here, but each value goes through
  // read_string.
  in.optional("additionalFields", instrument.additionalFields, read_text_map);
  return in.finish(std::move(instrument));
}

// Joins parsing and decoding, so the caller handles a single Result for the whole reply.
Result<Instrument> decode_instrument_text(std::string_view text) {
  return decode_text(text, decode_instrument);
}

}  // namespace tollvane::json
