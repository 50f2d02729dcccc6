// Symbol search, instrument details and quote subscriptions of the DXtrade handle.
#include "dxtrade/instruments.hpp"

#include <fmt/format.h>

#include "dxtrade/handle.hpp"
#include "dxtrade/handle_excerpt.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "net/url.hpp"
#include "records/json_forms.hpp"
#include "tollvane/log.hpp"

namespace tollvane::dxtrade {
namespace {

// Both subscription paths go through endpoint() before use, like the paths written inline in the
// two GET requests.
constexpr std::string_view kSubscribeInstrumentsPath = "/api/instruments/subscribeInstrumentSymbols";
constexpr std::string_view kMarketDataPath = "/api/marketdata";
// Limit handed to excerpt for reply text in debug lines; decoding works on the full body.
constexpr std::size_t kReplyExcerpt = 500;

// Reads one suggestion. No field read is checked on its own: finish turns the whole read into
// either the record or the error, so it has to come last.
Result<SymbolSuggest> decode_suggest(json::Element value) {
  json::RecordReader in(value, "struct DxTradeSuggest");
  SymbolSuggest suggest;
  in.string_or_number("id", suggest.id);
  in.optional("name", suggest.symbol, json::read_string);
  in.optional("description", suggest.description, json::read_string);
  in.optional("type", suggest.type, json::read_string);
  in.optional("exchange", suggest.exchange, json::read_string);
  in.optional("tickSize", suggest.tick_size, json::read_f64);
  return in.finish(std::move(suggest));
}

using Suggestions = std::vector<SymbolSuggest>;

// MultiAssetRoot: {"suggests": [DxTradeSuggest, ...]}, the list optional.
Result<Suggestions> decode_root(json::Element value) {
  json::RecordReader in(value, "struct MultiAssetRoot");
  std::optional<Suggestions> suggests;
  in.optional("suggests", suggests, [](json::Element list) { return json::read_list(list, decode_suggest); });
  // The fallback only covers an absent list; whether the read succeeded is still decided by
  // finish.
  return in.finish(suggests.value_or(Suggestions{}));
}

// Takes both reply shapes, trying the array first. The array's element is the suggestion record
// itself, as in [{"suggests":[...]}], while the object wraps it one level deeper, as in
// {"root":{"suggests":[...]}}. A reply that is neither goes to the record reader below, which has
// to report it.
Result<Suggestions> decode_reply(json::Element root) {
  simdjson::dom::array array;
  if (root.get(array) == simdjson::SUCCESS) {
    if (array.size() == 0) return Suggestions{};
    if (array.size() > 1) {
      return fail(Error::json(fmt::format("invalid length {}, expected at most one element", array.size())));
    }
    // The size is exactly one here, after the two checks above, so the unchecked access has an
    // element to return.
    return decode_root(array.at(0).value_unsafe());
  }
  json::RecordReader in(root, "struct MultiAssetResponse");
  std::optional<Suggestions> suggests;
  in.optional("root", suggests, decode_root);
  return in.finish(suggests.value_or(Suggestions{}));
}

// A JSON reply that does not fit is reported as a failed read, with the reader's text.
Error json_read_error(const Error& error) {
  if (error.kind == Error::Kind::Io) return error;  // the body itself could not be read
  return Error::io(fmt::format("Failed to read JSON: {}", error.message));
}

// Two steps can fail: getting a response at all, and reading its text. Both come back through the
// one Result, so callers check once before decoding.
Result<std::string> success_body(net::HttpOutcome outcome) {
  auto response = net::library_result(std::move(outcome));
  if (!response) return fail(std::move(response.error()));
  return response->text();
}

// Starts from an explicit array because a default nlohmann value is null; an empty symbol list
// must still be written as [].
nlohmann::json symbol_array(const std::vector<std::string>& symbols) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& symbol : symbols) array.push_back(symbol);
  return array;
}

}  // namespace

Result<std::vector<SymbolSuggest>> decode_suggest_reply(std::string_view text) {
  return json::decode_text(text, decode_reply);
}

// Transport errors are returned unchanged, while a reply that does not decode goes through
// json_read_error first. The query is encoded so that characters such as & stay part of the text
// instead of starting another parameter.
Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& query) {
  std::string url = endpoint(
      fmt::format("/api/suggest/multiasset?text={}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
                  net::encode_query_value(query)));
  auto body = success_body(send_session("GET", std::move(url), std::nullopt));
  if (!body) return fail(std::move(body.error()));
  auto suggestions = decode_suggest_reply(*body);
  if (!suggestions) return fail(json_read_error(suggestions.error()));
  return suggestions;
}

// Follows the same path as search_symbol, with the instrument decoder in place of the suggestion
// decoder. The timezoneOffset is a constant of the request and does not follow the machine's own
// zone.
Result<Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) {
  std::string url =
      endpoint(fmt::format("/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true",
                           net::encode_query_value(symbol)));
  auto body = success_body(send_session("GET", std::move(url), std::nullopt));
  if (!body) return fail(std::move(body.error()));
  auto instrument = json::decode_instrument_text(*body);
  if (!instrument) return fail(json_read_error(instrument.error()));
  return instrument;
}

// Returns success on every path, so the result does not tell a caller whether either PUT was
// accepted.
Result<void> DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  // Both requests are sent whatever the first one's outcome; the quotes arrive over the
  // push connection, so a refusal here is only worth a debug line.
  std::string instruments_url = endpoint(kSubscribeInstrumentsPath);
  // For the symbols ABC and XYZ the body is {"instruments":["ABC","XYZ"]}.
  std::string instruments_body = json::write_compact({{"instruments", symbol_array(symbols)}});
  log::debug("[instruments] PUT {} body={}\n", instruments_url, instruments_body);
  net::HttpOutcome instruments = send_session("PUT", instruments_url, instruments_body);
  if (net::is_failure(instruments)) {
    log::debug("[instruments] subscribe failed: {}\n", net::failure_description(instruments));
  } else if (debug_enabled()) {
    // The reply text is read only when debug is on; a body that cannot be read is logged as an
    // empty string.
    log::debug("[instruments] subscribe response: {}\n",
               excerpt(instruments->text().value_or(std::string{}), kReplyExcerpt));
  }

  std::string market_url = endpoint(kMarketDataPath);
  // The removal list is always sent empty: this call only adds symbols and leaves dropping earlier
  // ones to others.
  std::string market_body = json::write_compact(
      {{"symbolsToAdd", symbol_array(symbols)}, {"symbolsToRemove", nlohmann::json::array()}});
  log::debug("[quotes] PUT {} body={}\n", market_url, market_body);
  net::HttpOutcome market = send_session("PUT", market_url, market_body);
  if (net::is_failure(market)) {
    log::debug("[quotes] marketdata subscribe failed: {}\n", net::failure_description(market));
  } else if (debug_enabled()) {
    log::debug("[quotes] marketdata subscribe response: {}\n",
               excerpt(market->text().value_or(std::string{}), kReplyExcerpt));
  }
  return {};
}

}  // namespace tollvane::dxtrade
