/*
 * Turns the text of one push envelope into a typed DxTradeMessage. The text is first tried with
 * the quick quote reader when debug output is off, and otherwise decoded into a WsEnvelope whose
 * type text picks the branch in into_message. Most branches hand from_body a decoder for the body
 * and a converter for the decoded value. An unknown type or a body that fails to decode becomes
 * message::Unhandled rather than an error, so one odd message does not look like a broken
 * envelope. A thread-local flag, set by ReplayedHistory, decides how loudly an order rejection is
 * logged.
 */
#include "dxtrade/envelope.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "dxtrade/quote_envelope.hpp"
#include "dxtrade/wire_conversions.hpp"
#include "dxtrade/wire_records_decode.hpp"
#include "log/debug_format.hpp"
#include "records/json_forms.hpp"
#include "text/peer_text.hpp"
#include "tollvane/log.hpp"

namespace tollvane::dxtrade {
namespace {

// Set by ReplayedHistory and read where a rejection is logged. It is per thread, so replaying a
// snapshot on one thread leaves rejections decoded on another at their normal log level.
thread_local bool replaying_history = false;

using json::Element;

std::int64_t now_epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Keeps the type and the whole body, so the receiver can still inspect what was not converted.
message::Unhandled unhandled(const WsEnvelope& envelope) {
  return message::Unhandled{envelope.type, json::to_any(envelope.body)};
}

// Decodes the body with `decode`; a failure is a debug line and Unhandled.
template <typename Decode, typename Convert>
DxTradeMessage from_body(const WsEnvelope& envelope, Decode decode, std::string_view failure_line,
                         Convert convert) {
  // Both callables run before this function returns, which is why the callers' converters may
  // capture locals such as account_text by reference.
  auto decoded = decode(envelope.body);
  if (!decoded) {
    log::debug("{}: {}\n", failure_line, text::peer_excerpt(decoded.error().message));
    return unhandled(envelope);
  }
  return convert(std::move(*decoded));
}

// Adapts a decoder for one element into a decoder for a whole list. The element decoder is
// captured by value because the returned lambda outlives this call's parameter.
template <typename Decode>
auto list_of(Decode decode) {
  return [decode](Element body) { return json::read_list(body, decode); };
}

// The enabled check comes first so that the body is not turned back into text when no line would
// be written. kNoCut asks for the body without the usual length cut.
void raw_body_line(std::string_view type, Element body) {
  if (log::debug_enabled()) {
    log::debug("[ws] {} raw body: {}\n", type,
               text::peer_excerpt(compact_or_empty(json::to_any(body)), text::kNoCut));
  }
}

// These four types share one body decoder and one conversion in into_message.
bool is_short_locate_update_type(std::string_view type) {
  return type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" || type == "SHORT_LOCATE_STATUS" ||
         type == "SHORT_LOCATE_REQUEST";
}

// A QUOTE or TRADE body read straight into the quotes it carries, with the failures of
// json::read_list (one bad element fails the body) but no list of wire records in between.
template <typename Wire>
Result<std::vector<PriceQuote>> read_quotes(Element body, Result<Wire> (*decode)(Element)) {
  simdjson::dom::array array;
  if (body.get(array) != simdjson::SUCCESS) return fail(json::invalid_type(body, "a sequence"));
  std::vector<PriceQuote> quotes;
  // An upper bound: elements that yield no quote are skipped below. Three elements of which one
  // has no quote give two quotes, while one that fails to decode discards all three.
  quotes.reserve(array.size());
  for (Element item : array) {
    auto wire = decode(item);
    if (!wire) return fail(std::move(wire.error()));
    if (auto quote = quote_from_wire(*wire)) quotes.push_back(std::move(*quote));
  }
  return quotes;
}

}  // namespace

// Callable on an rvalue only, as the envelope is used up by the call. The type and body stay in
// place through every branch, because kind is a view of the type and the fallback to unhandled
// needs both.
DxTradeMessage WsEnvelope::into_message() && {
  const std::string account_text = value_to_string(accountId);
  const std::string_view kind = type;

  if (kind == "ACCOUNTS") {
    return from_body(
        *this, decode_accounts_body, "[ws] Failed to parse ACCOUNTS body", [](AccountsBody body) {
          return DxTradeMessage{
              message::Accounts{std::move(body.availableAccounts), std::move(body.currentAccount)}};
        });
  }
  if (kind == "ACCOUNT_SWITCHED") {
    // Without a readable accountId the message is still AccountSwitched, with an empty id, not
    // Unhandled.
    std::string account_id = string_member(body, "accountId").value_or("");
    log::debug("[ws] ACCOUNT_SWITCHED to {}\n", account_id);
    return message::AccountSwitched{std::move(account_id)};
  }
  if (kind == "ACCOUNT_METRICS") {
    return from_body(*this, decode_account_metrics_body, "[ws] Failed to parse ACCOUNT_METRICS body",
                     [&](AccountMetricsBody decoded) -> DxTradeMessage {
                       // A body that decodes but carries no allMetrics also ends as Unhandled,
                       // without a failure line.
                       if (!decoded.allMetrics) return unhandled(*this);
                       return message::Metrics{std::move(*decoded.allMetrics), account_text};
                     });
  }
  if (kind == "ORDERS") {
    raw_body_line("ORDERS", body);
    return from_body(
        *this, [](Element orders) { return json::read_order_list(orders, instrument_from_instruments); },
        "[ws] Failed to parse ORDERS body",
        [&](std::vector<Order> orders) {
          // The fixups change each order in place, so they must run before the list is moved into
          // the message.
          for (auto& order : orders) apply_order_fixups(order, account_text);
          return DxTradeMessage{message::Orders{account_text, std::move(orders)}};
        });
  }
  if (kind == "POSITIONS") {
    raw_body_line("POSITIONS", body);
    return from_body(*this, list_of(json::decode_position), "[ws] Failed to parse POSITIONS body",
                     [&](std::vector<Position> positions) {
                       return DxTradeMessage{message::Positions{account_text, std::move(positions)}};
                     });
  }
  if (kind == "QUOTE") {
    return from_body(
        *this, [](Element quotes) { return read_quotes(quotes, decode_quote_wire); },
        "[ws] Failed to parse QUOTE body",
        [](std::vector<PriceQuote> quotes) { return DxTradeMessage{message::Quotes{std::move(quotes)}}; });
  }
  if (kind == "TRADE") {
    return from_body(
        *this, [](Element trades) { return read_quotes(trades, decode_trade_wire); },
        "[ws] Failed to parse TRADE body",
        [](std::vector<PriceQuote> quotes) { return DxTradeMessage{message::Trades{std::move(quotes)}}; });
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
                       // Read once, so all requests made from one body get the same time.
                       const std::int64_t now = now_epoch_ms();
                       message::ShortLocateOrders out;
                       for (const auto& order : orders)
                         out.requests.push_back(request_from_locate_order(order, now));
                       return DxTradeMessage{std::move(out)};
                     });
  }
  if (is_short_locate_update_type(kind)) {
    raw_body_line(kind, body);
    // Written out instead of using from_body because the log lines name the actual type and
    // because there is a second way to fail: a decoded body may still not convert into a request.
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
                       log::debug("[ws] USER_SETTINGS: {} keys\n", decoded.settings.size());
                       return DxTradeMessage{message::UserSettings{std::move(decoded.settings)}};
                     });
  }
  if (kind == "MESSAGE") {
    // The log line is built from the rejection before the rejection is moved into the result. A
    // MESSAGE without a rejection falls through to Unhandled.
    if (auto rejection = find_trade_log_rejection(body)) {
      // One line whatever the platform wrote: a line break in the reason is escaped too.
      const std::string line =
          fmt::format("[ws] ORDER REJECTED: symbol={} reason={}\n", text::peer_field(rejection->symbol),
                      text::peer_field(rejection->reason));
      if (replaying_history) {
        log::debug("{}", line);
      } else {
        log::progress("{}", line);
      }
      return std::move(*rejection);
    }
    return unhandled(*this);
  }
  return unhandled(*this);
}

Result<DxTradeMessage> decode_envelope_message(std::string_view envelope_json) {
  // The quick reader writes no debug line, so it only serves when there is none to write.
  if (!log::debug_enabled()) {
    // An empty result means the text is not a plain quote envelope, and the general decoder then
    // reads it from the start.
    if (auto quotes = read_plain_quote_envelope(envelope_json)) return DxTradeMessage{std::move(*quotes)};
  }
  return decode_envelope_message_in_full(envelope_json);
}

Result<DxTradeMessage> decode_envelope_message_in_full(std::string_view envelope_json) {
  return json::decode_text(envelope_json, [](Element root) -> Result<DxTradeMessage> {
    auto envelope = decode_ws_envelope(root);
    // An error leaves here only for the envelope itself; from into_message on, a bad body is a
    // message, not a failure.
    if (!envelope) return fail(std::move(envelope.error()));
    if (log::debug_enabled()) {
      log::debug("[ws] Got message type={} accountId={}\n", envelope->type,
                 compact_or_empty(envelope->accountId));
    }
    // Converted inside the callback because the body is a simdjson element, a view into the parsed
    // document and not a copy of it.
    return std::move(*envelope).into_message();
  });
}

// Stores the previous value so that scopes can nest: an inner one saves true and restores true,
// and only the outermost one puts false back.
ReplayedHistory::ReplayedHistory() : outer_(std::exchange(replaying_history, true)) {}

// Must run on the thread that constructed the object, since the flag it restores is that thread's
// own.
ReplayedHistory::~ReplayedHistory() {
  replaying_history = outer_;
}

}  // namespace tollvane::dxtrade
