/*
 * Turns the text of one push envelope into a typed DxTradeMessage, and such a message into the
 * BrokerEvents the rest of the program consumes. decode_envelope_message parses the text,
 * WsEnvelope::into_message picks a body decoder by the type string and applies the conversions,
 * and into_broker_events maps the result to zero or more events. Only text or an envelope that
 * cannot be decoded is an error; an unusable body becomes Unhandled, which is logged in debug mode
 * and gives no event. No state is kept between calls, and the clock is read only for short-locate
 * messages.
 */
#include "dxtrade/message_model.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "debug_format.hpp"
#include "dxtrade/handle_excerpt.hpp"
#include "dxtrade/wire_records_decode.hpp"
#include "json_forms.hpp"
#include "text/peer_text.hpp"
#include "tollvane/log.hpp"

namespace tollvane::dxtrade {
namespace {

using json::Element;

// Milliseconds since the epoch, the same unit as the wire's time members, so it can stand in for a
// missing creation time.
std::int64_t now_epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Invalid UTF-8 is replaced rather than thrown on, since the text can hold whatever the peer sent.
// Any other nlohmann error gives an empty string, so callers can use the result without a check.
std::string compact_or_empty(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

// The smallest member name (bytewise) of a JSON object text; absent for anything else and
// for an object without members.
std::optional<std::string> smallest_member_name(const JsonText& value) {
  // Settles empty and non-object text without parsing it. The brace has to be the very first
  // character.
  if (value.text.empty() || value.text.front() != '{') return std::nullopt;
  // Has to stay alive for the whole function: the object and the keys compared below point into
  // it.
  const json::ParsedText parsed(value.text);
  simdjson::dom::object object;
  if (!parsed.root() || parsed.root()->get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<std::string_view> smallest;
  for (auto member : object) {
    // Order in the text does not matter and the comparison is by byte, so {"b":1,"C":2} gives "C",
    // capitals sorting before small letters.
    if (!smallest || member.key < *smallest) smallest = member.key;
  }
  if (!smallest) return std::nullopt;
  // Copied into an owned string because the view would dangle once the parsed text is destroyed.
  return std::string(*smallest);
}

// Copies the type and converts the body to an owned nlohmann value, so the message can outlive the
// parsed document. The envelope itself is left as it was.
message::Unhandled unhandled(const WsEnvelope& envelope) {
  return message::Unhandled{envelope.type, json::to_any(envelope.body)};
}

// Decodes the body with `decode`; a failure is a debug line and Unhandled.
template <typename Decode, typename Convert>
DxTradeMessage from_body(const WsEnvelope& envelope, Decode decode, std::string_view failure_line,
                         Convert convert) {
  // Both callables run before from_body returns, which is why the lambdas passed in may capture
  // locals and the envelope by reference. The convert step may still choose Unhandled for a body
  // that decoded well, as ACCOUNT_METRICS does.
  auto decoded = decode(envelope.body);
  if (!decoded) {
    log::debug("{}: {}\n", failure_line, text::peer_excerpt(decoded.error().message));
    return unhandled(envelope);
  }
  return convert(std::move(*decoded));
}

// Lifts a decoder for one element to a decoder for a whole array body, so from_body can take
// either kind. list_of(json::decode_order), for example, reads an ORDERS body.
template <typename Decode>
auto list_of(Decode decode) {
  return [decode](Element body) { return json::read_list(body, decode); };
}

void raw_body_line(std::string_view type, Element body) {
  // Checked before the call because the arguments are costly: the whole body would be converted
  // and dumped even if the line were then discarded.
  if (log::debug_enabled()) {
    log::debug("[ws] {} raw body: {}\n", type,
               text::peer_excerpt(compact_or_empty(json::to_any(body)), text::kNoCut));
  }
}

// These four types share one body record and one conversion. SHORT_LOCATE_ORDER is not among them,
// as its body is a list of a different record.
bool is_short_locate_update_type(std::string_view type) {
  return type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" || type == "SHORT_LOCATE_STATUS" ||
         type == "SHORT_LOCATE_REQUEST";
}

// A value that is not a string counts as absent; a number is not turned into text here. The
// unchecked read relies on the is_string test just before it.
std::optional<std::string> string_member(Element object, std::string_view key) {
  auto value = json::last_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string().value_unsafe());
}

// Serves QUOTE and TRADE alike, the overload of quote_from_wire following from the element type.
// Elements without a symbol are dropped, so the result can be shorter than the input, but the
// order is kept.
template <typename Wire>
std::vector<PriceQuote> quotes_from(const std::vector<Wire>& wires) {
  std::vector<PriceQuote> quotes;
  for (const auto& wire : wires) {
    if (auto quote = quote_from_wire(wire)) quotes.push_back(std::move(*quote));
  }
  return quotes;
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string value_to_string(const nlohmann::json& value) {
  // Gives the plain text of a JSON value: null becomes "", the string "A1" becomes A1 without
  // quotes, 42 becomes "42", and booleans, arrays and objects become their compact JSON, such as
  // "true".
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "";
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    // Kept apart from the signed case because values above the int64 range would not survive a
    // read as int64.
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return json::number_text(value.get<double>());
    default:
      return compact_or_empty(value);
  }
}

// Callable only on an rvalue, since the strings are moved out and the record is spent afterwards.
// The id goes through value_to_string, as the envelope's accountId does, so a numeric and a
// textual form of the same id end up as equal text.
Account DxTradeAccount::into_normalized() && {
  Account account;
  account.id = value_to_string(id);
  account.account_code = std::move(accountCode);
  account.cash_type = std::move(cashType);
  account.trade_asset_types = std::move(tradeAssetTypes);
  account.currency = std::move(currency);
  account.paper_money = paperMoney;
  return account;
}

// Each step fills a member only while it is absent, so values sent by the platform win and a
// second call changes nothing.
void apply_order_fixups(Order& order, const std::string& envelope_account) {
  // An empty envelope account leaves the member absent instead of setting it to an empty text.
  if (!order.account && !envelope_account.empty()) order.account = envelope_account;
  if (!order.instrument && order.instruments) order.instrument = smallest_member_name(*order.instruments);
  // A quantity of -100 gives SELL and 100 gives BUY; zero also counts as BUY. Without a quantity
  // the side stays absent.
  if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
  if (!order.tif && order.timeInForce) order.tif = order.timeInForce;
  if (!order.issueTime && order.createdTime) order.issueTime = epoch_ms_to_iso(*order.createdTime);
  // The last fill time wins over the modification time. The test ensures one of them is present,
  // so the dereference in the fallback branch is valid.
  if (!order.transactionTime && (order.lastFillTime || order.modifiedTime)) {
    order.transactionTime = epoch_ms_to_iso(order.lastFillTime ? *order.lastFillTime : *order.modifiedTime);
  }
}

// The mark price fills the last price here, while a TRADE element supplies a real last price
// through the other overload.
std::optional<PriceQuote> quote_from_wire(const QuoteWire& quote) {
  if (!quote.symbol) return std::nullopt;
  PriceQuote out;
  out.symbol = *quote.symbol;
  out.bid = quote.bid;
  out.ask = quote.ask;
  out.last = quote.markPrice;
  out.timestamp = quote.date;
  return out;
}

// Sets no bid or ask, so those two keep the initial values of PriceQuote.
std::optional<PriceQuote> quote_from_wire(const TradeWire& trade) {
  if (!trade.symbol) return std::nullopt;
  PriceQuote out;
  out.symbol = *trade.symbol;
  out.last = trade.last;
  out.timestamp = trade.time;
  return out;
}

// Matches the exact spelling of the state. An accepted offer and a filled locate both count as
// Accepted, and an unknown state falls back to Pending, so a new platform state does not end a
// request. Declined is never produced from this path.
ShortLocateStatus status_from_locate_order_state(std::string_view state) {
  if (state == "PRICE_INQUIRED") return ShortLocateStatus::Pending;
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  return ShortLocateStatus::Pending;
}

// Works on a different vocabulary from the locate-order states. REJECTED means Failed, while
// REJECTED_BY_USER means Declined. A missing or unknown status is Pending.
ShortLocateStatus status_from_locate_update_status(const std::optional<std::string>& status) {
  if (!status) return ShortLocateStatus::Pending;
  const std::string& s = *status;
  if (s == "PENDING" || s == "SUBMITTED" || s == "PROCESSING") return ShortLocateStatus::Pending;
  if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
  if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
  if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
  if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
  if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
  return ShortLocateStatus::Pending;
}

// The numeric members are plain values rather than optionals, so zero or less is read as "not
// given" for the creation time, the offer quantity and the expiry. The caller passes now_ms in,
// which keeps the result a function of its arguments.
ShortLocateRequest request_from_locate_order(const ShortLocateOrderWire& order, std::int64_t now_ms) {
  ShortLocateRequest request;
  request.id = std::to_string(order.orderId);
  request.symbol = order.symbol;
  request.destination = order.provider;
  request.quantity = order.requestedQuantity;
  request.created_at = epoch_ms_to_iso(order.createdTime > 0 ? order.createdTime : now_ms);
  // The quote hangs on the offer quantity alone, not on the state: an order marked
  // LOCATE_OFFER_RECEIVED with quantity 0 is Quoted but carries no quote.
  if (order.offerQuantity > 0) {
    ShortLocateQuote quote;
    quote.available = order.offerQuantity;
    quote.rate_per_share = order.offerPrice;
    quote.total_cost = order.totalPrice;
    // The value is converted as a point in time in epoch milliseconds, like createdTime, and not
    // as a remaining duration.
    quote.expires_at = order.expiresIn > 0 ? epoch_ms_to_iso(order.expiresIn) : "";
    request.quote = std::move(quote);
  }
  request.status = status_from_locate_order_state(order.state);
  return request;
}

// The id is taken from "id" first and from "requestId" only when that is absent. Other missing
// members get defaults, so a body holding just an id still gives a Pending request.
std::optional<ShortLocateRequest> request_from_locate_update(const ShortLocateUpdateBody& body,
                                                             std::int64_t now_ms) {
  ShortLocateRequest request;
  if (body.id) {
    request.id = *body.id;
  } else if (body.requestId) {
    request.id = *body.requestId;
  } else {
    return std::nullopt;
  }
  request.symbol = body.symbol.value_or("");
  request.destination = body.destination.value_or("");
  // Has to be set before the quote is built, because the available quantity falls back to it.
  request.quantity = body.requestedQuantity ? *body.requestedQuantity : body.quantity.value_or(0);
  request.status = status_from_locate_update_status(body.status);
  // Any one of these three members is enough for a quote; a total cost or an expiry alone is not.
  if (body.availableQuantity || body.rate || body.ratePerShare) {
    ShortLocateQuote quote;
    quote.rate_per_share = body.ratePerShare ? *body.ratePerShare : body.rate.value_or(0.0);
    quote.available = body.availableQuantity.value_or(request.quantity);
    // With ratePerShare 0.02, a requested quantity of 500 and neither availableQuantity nor
    // totalCost, available becomes 500 and the total 500 * 0.02 = 10. A total cost that was sent
    // is used as it is.
    quote.total_cost =
        body.totalCost ? *body.totalCost : static_cast<double>(quote.available) * quote.rate_per_share;
    // The ready-made text wins over the epoch value; with neither, the expiry keeps its initial
    // value.
    if (body.expiresAt) {
      quote.expires_at = *body.expiresAt;
    } else if (body.expirationTime) {
      quote.expires_at = epoch_ms_to_iso(*body.expirationTime);
    }
    request.quote = std::move(quote);
  }
  // Any creation time that is present is used, whereas the locate-order path also replaces zero
  // and negative times with now_ms.
  request.created_at = epoch_ms_to_iso(body.createdTime ? *body.createdTime : now_ms);
  return request;
}

// Walks the array in order and returns at the first entry that passes every test, so later
// rejections in the same body are not reported. A body that is not an array gives none.
std::optional<message::OrderRejection> find_trade_log_rejection(Element body) {
  simdjson::dom::array entries;
  if (body.get(entries) != simdjson::SUCCESS) return std::nullopt;
  for (Element entry : entries) {
    // An absent optional compares unequal to the text, so an entry without the member is skipped
    // as well. The orderStatus test below relies on the same rule.
    if (string_member(entry, "messageCategory") != "TRADE_LOG") continue;
    auto parameters = json::last_member(entry, "parametersTO");
    if (!parameters || string_member(*parameters, "orderStatus") != "REJECTED") continue;
    std::string reason = string_member(*parameters, "rejectReason").value_or("");
    // A rejection without a reason does not end the search; the next entry may still qualify.
    if (reason.empty()) continue;
    message::OrderRejection rejection;
    rejection.symbol = string_member(*parameters, "symbol").value_or("");
    // orderKey wins whenever it is a string, even an empty one; orderCode is read only when it is
    // missing or not a string.
    if (auto key = string_member(*parameters, "orderKey")) {
      rejection.code = std::move(*key);
    } else {
      rejection.code = string_member(*parameters, "orderCode").value_or("");
    }
    rejection.reason = std::move(reason);
    return rejection;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------

DxTradeMessage WsEnvelope::into_message() && {
  // The accountId may be any JSON value, so it is turned into text once here for the metrics,
  // order and position branches.
  const std::string account_text = value_to_string(accountId);
  // A view into the envelope's own type member, which therefore must not be moved from while the
  // branches below compare and log it.
  const std::string_view kind = type;

  if (kind == "ACCOUNTS") {
    return from_body(
        *this, decode_accounts_body, "[ws] Failed to parse ACCOUNTS body", [](AccountsBody body) {
          return DxTradeMessage{
              message::Accounts{std::move(body.availableAccounts), std::move(body.currentAccount)}};
        });
  }
  // The new account comes from the body, not from the envelope's accountId. If it is missing or
  // not a string the message is still AccountSwitched, with an empty id.
  if (kind == "ACCOUNT_SWITCHED") {
    std::string account_id = string_member(body, "accountId").value_or("");
    log::debug("[ws] ACCOUNT_SWITCHED to {}\n", account_id);
    return message::AccountSwitched{std::move(account_id)};
  }
  if (kind == "ACCOUNT_METRICS") {
    return from_body(*this, decode_account_metrics_body, "[ws] Failed to parse ACCOUNT_METRICS body",
                     [&](AccountMetricsBody decoded) -> DxTradeMessage {
                       // A body that decodes but holds no metrics is treated like an unusable one.
                       // The return type is spelled out because the two returns have different
                       // types.
                       if (!decoded.allMetrics) return unhandled(*this);
                       return message::Metrics{std::move(*decoded.allMetrics), account_text};
                     });
  }
  if (kind == "ORDERS") {
    raw_body_line("ORDERS", body);
    return from_body(*this, list_of(json::decode_order), "[ws] Failed to parse ORDERS body",
                     [&](std::vector<Order> orders) {
                       // The fixups run before the message exists, so consumers of Orders see the
                       // filled-in members.
                       for (auto& order : orders) apply_order_fixups(order, account_text);
                       return DxTradeMessage{message::Orders{account_text, std::move(orders)}};
                     });
  }
  if (kind == "POSITIONS") {
    raw_body_line("POSITIONS", body);
    // Positions are passed on as decoded; the account travels only on the message, not into each
    // position.
    return from_body(*this, list_of(json::decode_position), "[ws] Failed to parse POSITIONS body",
                     [&](std::vector<Position> positions) {
                       return DxTradeMessage{message::Positions{account_text, std::move(positions)}};
                     });
  }
  if (kind == "QUOTE") {
    return from_body(
        *this, list_of(decode_quote_wire), "[ws] Failed to parse QUOTE body",
        [](std::vector<QuoteWire> wires) { return DxTradeMessage{message::Quotes{quotes_from(wires)}}; });
  }
  if (kind == "TRADE") {
    return from_body(
        *this, list_of(decode_trade_wire), "[ws] Failed to parse TRADE body",
        [](std::vector<TradeWire> wires) { return DxTradeMessage{message::Trades{quotes_from(wires)}}; });
  }
  if (kind == "SUMMARY") {
    // Decoded in full so a malformed body is reported, but day statistics feed no record.
    return from_body(*this, list_of(decode_summary_wire), "[ws] Failed to parse SUMMARY body",
                     [](std::vector<SummaryWire>) { return DxTradeMessage{message::Summaries{}}; });
  }
  if (kind == "SHORT_LOCATE_DESTINATIONS") {
    return from_body(
        *this, decode_short_locate_destinations_body, "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body",
        [](ShortLocateDestinationsBody decoded) {
          return DxTradeMessage{message::ShortLocateDestinations{std::move(decoded.destinationCodes)}};
        });
  }
  if (kind == "SHORT_LOCATE_ORDER") {
    raw_body_line("SHORT_LOCATE_ORDER", body);
    return from_body(*this, list_of(decode_short_locate_order_wire),
                     "[ws] Failed to parse SHORT_LOCATE_ORDER body",
                     [](std::vector<ShortLocateOrderWire> orders) {
                       // Read once for the whole body, so all orders in it without a creation time
                       // get the same one.
                       const std::int64_t now = now_epoch_ms();
                       message::ShortLocateOrders out;
                       for (const auto& order : orders)
                         out.requests.push_back(request_from_locate_order(order, now));
                       return DxTradeMessage{std::move(out)};
                     });
  }
  // Written out instead of using from_body because there are two ways to fail: the body may not
  // decode, or it may name no request. Each has its own debug line, and both end as Unhandled.
  if (is_short_locate_update_type(kind)) {
    raw_body_line(kind, body);
    auto decoded = decode_short_locate_update_body(body);
    if (!decoded) {
      log::debug("[ws] Failed to parse {} body: {}\n", kind, text::peer_excerpt(decoded.error().message));
      return unhandled(*this);
    }
    auto request = request_from_locate_update(*decoded, now_epoch_ms());
    if (!request) {
      log::debug("[ws] Failed to convert {} body to ShortLocateRequest\n", kind);
      return unhandled(*this);
    }
    return message::ShortLocateUpdate{std::move(*request)};
  }
  if (kind == "INSTRUMENTS") {
    return from_body(*this, list_of(json::decode_instrument), "[ws] Failed to parse INSTRUMENTS body",
                     [](std::vector<Instrument> instruments) {
                       return DxTradeMessage{message::Instruments{std::move(instruments)}};
                     });
  }
  if (kind == "CMEG_DEFAULT_BROKERAGE_ROUTING") {
    return from_body(*this, decode_default_routes_body, "[ws] Failed to parse CMEG_DEFAULT_BROKERAGE_ROUTING",
                     [](DefaultRoutesBody decoded) {
                       log::debug("[ws] DEFAULT_ROUTES: {}\n", debug_format::of(decoded.defaultRoutes));
                       return DxTradeMessage{message::DefaultRoutes{std::move(decoded.defaultRoutes)}};
                     });
  }
  if (kind == "USER_SETTINGS") {
    return from_body(*this, decode_user_settings_body, "[ws] Failed to parse USER_SETTINGS",
                     [](UserSettingsBody decoded) {
                       // Logs the number of settings, not their contents.
                       log::debug("[ws] USER_SETTINGS: {} keys\n", decoded.settings.size());
                       return DxTradeMessage{message::UserSettings{std::move(decoded.settings)}};
                     });
  }
  // Of these bodies only a trade-log rejection is used; everything else under this type goes on as
  // Unhandled.
  if (kind == "MESSAGE") {
    if (auto rejection = find_trade_log_rejection(body)) {
      // Goes through log::line, unlike the debug lines of the other branches. Symbol and reason
      // come from the peer, so both pass through peer_excerpt first.
      log::line("[ws] ORDER REJECTED: symbol={} reason={}\n", text::peer_excerpt(rejection->symbol),
                text::peer_excerpt(rejection->reason));
      return std::move(*rejection);
    }
    return unhandled(*this);
  }
  return unhandled(*this);
}

// ---------------------------------------------------------------------------------------

std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
  // Takes the message by value so each branch can move its contents out. Most branches give one
  // event even for an empty list, whereas quotes and locate orders give one per element: three
  // trades become three Quote events, and an empty QUOTE body gives none.
  std::vector<BrokerEvent> events;
  std::visit(
      [&events](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, message::Accounts>) {
          event::Accounts out;
          out.accounts.reserve(m.available.size());
          // Both the available and the current account go through into_normalized, so their ids
          // are in the same text form and can be compared.
          for (auto& account : m.available) out.accounts.push_back(std::move(account).into_normalized());
          if (m.current) out.current = std::move(*m.current).into_normalized();
          events.emplace_back(std::move(out));
        } else if constexpr (std::is_same_v<M, message::AccountSwitched>) {
          events.emplace_back(event::AccountSwitched{std::move(m.account_id)});
        } else if constexpr (std::is_same_v<M, message::Metrics>) {
          events.emplace_back(event::Metrics{std::move(m.account_id), std::move(m.metrics)});
        } else if constexpr (std::is_same_v<M, message::Orders>) {
          events.emplace_back(event::Orders{std::move(m.account_id), std::move(m.orders)});
        } else if constexpr (std::is_same_v<M, message::Positions>) {
          events.emplace_back(event::Positions{std::move(m.account_id), std::move(m.positions)});
        } else if constexpr (std::is_same_v<M, message::Instruments>) {
          events.emplace_back(event::Instruments{std::move(m.instruments)});
        } else if constexpr (std::is_same_v<M, message::Quotes> || std::is_same_v<M, message::Trades> ||
                             std::is_same_v<M, message::Summaries>) {
          // The three types share a branch because each has a quotes member. Summaries from
          // into_message are empty, so they add no events.
          for (auto& quote : m.quotes) events.emplace_back(event::Quote{std::move(quote)});
        } else if constexpr (std::is_same_v<M, message::ShortLocateDestinations>) {
          events.emplace_back(event::ShortLocateDestinations{std::move(m.destinations)});
        } else if constexpr (std::is_same_v<M, message::ShortLocateUpdate>) {
          events.emplace_back(event::ShortLocateUpdate{std::move(m.request)});
        } else if constexpr (std::is_same_v<M, message::ShortLocateOrders>) {
          // Uses the same event as a single locate update, so a consumer handles one kind
          // whichever message brought the request.
          for (auto& request : m.requests) events.emplace_back(event::ShortLocateUpdate{std::move(request)});
        } else if constexpr (std::is_same_v<M, message::DefaultRoutes>) {
          events.emplace_back(event::DefaultRoutes{std::move(m.routes)});
        } else if constexpr (std::is_same_v<M, message::UserSettings>) {
          events.emplace_back(event::UserSettings{std::move(m.settings)});
        } else if constexpr (std::is_same_v<M, message::OrderRejection>) {
          events.emplace_back(
              event::OrderRejection{std::move(m.code), std::move(m.symbol), std::move(m.reason)});
        } else {
          // A new alternative added to DxTradeMessage without a branch above stops the build here
          // instead of being dropped silently.
          static_assert(std::is_same_v<M, message::Unhandled>, "every message alternative is mapped");
          // The test avoids dumping the body when the line would not be shown.
          if (log::debug_enabled()) {
            log::debug("[ws] Unhandled message type={} body={}\n", m.message_type,
                       excerpt(compact_or_empty(m.body), 200));
          }
        }
      },
      std::move(message));
  return events;
}

// ---------------------------------------------------------------------------------------

Result<DxTradeMessage> decode_envelope_message(std::string_view envelope_json) {
  // An error from the envelope decoder is passed on as it is. Failures inside a body do not reach
  // this level, since into_message turns them into Unhandled.
  return json::decode_text(envelope_json, [](Element root) -> Result<DxTradeMessage> {
    auto envelope = decode_ws_envelope(root);
    if (!envelope) return fail(std::move(envelope.error()));
    if (log::debug_enabled()) {
      log::debug("[ws] Got message type={} accountId={}\n", envelope->type,
                 compact_or_empty(envelope->accountId));
    }
    // The conversion runs inside the callback because the envelope's body still refers to the
    // parsed document. The message it returns owns its data and may leave this scope.
    return std::move(*envelope).into_message();
  });
}

}  // namespace tollvane::dxtrade
