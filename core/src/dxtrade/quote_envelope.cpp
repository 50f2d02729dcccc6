#include "dxtrade/quote_envelope.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tollvane::dxtrade {
namespace {

namespace ondemand = simdjson::ondemand;

// The layout this reader takes starts so; other envelopes skip it at the cost of a compare.
constexpr std::string_view kPlainQuoteStart = R"({"type":"QUOTE","body":)";

// One parser and one padded copy of the input per thread, reused from envelope to envelope.
struct Slot {
  ondemand::parser parser;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;

  std::string_view padded_copy(std::string_view text) {
    const std::size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
    if (capacity < needed) {
      capacity = std::max(needed, 2 * capacity);
      buffer = std::make_unique<char[]>(capacity);
    }
    std::memcpy(buffer.get(), text.data(), text.size());
    std::memset(buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return {buffer.get(), text.size()};
  }
};

// A decimal number this reader converts itself only when the conversion is exact arithmetic:
// at most 15 significant digits (so the digits fit a double exactly) and no exponent (prices
// have none). Other numbers go to the general decoder, because simdjson's kernels (the
// portable one On-Demand runs here, the vector ones the general decoder's DOM parse uses)
// may round them apart on their slow paths.
bool is_plain_decimal(ondemand::value value) {
  int digits = 0;
  for (char c : value.raw_json_token()) {
    if (c == 'e' || c == 'E') return false;
    if (c >= '0' && c <= '9') ++digits;
  }
  return digits <= 15;
}

// A number as the general decoder reads an f64: any JSON number simdjson can hold.
bool read_f64(ondemand::value value, std::optional<double>& out) {
  bool is_null = false;
  if (value.is_null().get(is_null) != simdjson::SUCCESS) return false;
  if (is_null) return true;  // null is absent
  ondemand::number number;
  if (value.get_number().get(number) != simdjson::SUCCESS) return false;
  switch (number.get_number_type()) {
    case ondemand::number_type::signed_integer:
      out = static_cast<double>(number.get_int64());
      return true;
    case ondemand::number_type::unsigned_integer:
      out = static_cast<double>(number.get_uint64());
      return true;
    case ondemand::number_type::floating_point_number:
      if (!is_plain_decimal(value)) return false;
      out = number.get_double();
      return true;
  }
  return false;
}

// A number as the general decoder reads an i64: only an integer that fits.
bool read_i64(ondemand::value value, std::optional<std::int64_t>& out) {
  bool is_null = false;
  if (value.is_null().get(is_null) != simdjson::SUCCESS) return false;
  if (is_null) return true;
  ondemand::number number;
  if (value.get_number().get(number) != simdjson::SUCCESS) return false;
  if (number.get_number_type() != ondemand::number_type::signed_integer) return false;
  out = number.get_int64();
  return true;
}

bool read_symbol(ondemand::value value, std::optional<std::string_view>& out) {
  bool is_null = false;
  if (value.is_null().get(is_null) != simdjson::SUCCESS) return false;
  if (is_null) return true;
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  out = text;
  return true;
}

// One quote object; false for anything the general decoder must judge. A quote without a
// symbol is dropped (as the general decoder drops it).
bool read_quote(ondemand::value item, std::vector<PriceQuote>& quotes) {
  ondemand::object object;
  if (item.get_object().get(object) != simdjson::SUCCESS) return false;
  enum Seen : unsigned { kSymbol = 1, kBid = 2, kAsk = 4, kMark = 8, kDate = 16 };
  unsigned seen = 0;
  std::optional<std::string_view> symbol;
  PriceQuote quote;
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    ondemand::value value;
    if (field.value().get(value) != simdjson::SUCCESS) return false;
    unsigned bit = 0;
    bool ok = false;
    if (key == "symbol") {
      bit = kSymbol;
      ok = read_symbol(value, symbol);
    } else if (key == "bid") {
      bit = kBid;
      ok = read_f64(value, quote.bid);
    } else if (key == "ask") {
      bit = kAsk;
      ok = read_f64(value, quote.ask);
    } else if (key == "markPrice") {
      bit = kMark;
      ok = read_f64(value, quote.last);
    } else if (key == "date") {
      bit = kDate;
      ok = read_i64(value, quote.timestamp);
    }
    if (!ok || (seen & bit) != 0) return false;
    seen |= bit;
  }
  if (symbol) {
    quote.symbol = *symbol;
    quotes.push_back(std::move(quote));
  }
  return true;
}

bool read_body(ondemand::value body, std::vector<PriceQuote>& quotes) {
  ondemand::array array;
  if (body.get_array().get(array) != simdjson::SUCCESS) return false;
  for (auto item : array) {
    ondemand::value value;
    if (item.get(value) != simdjson::SUCCESS || !read_quote(value, quotes)) return false;
  }
  return true;
}

}  // namespace

std::optional<message::Quotes> read_plain_quote_envelope(std::string_view envelope_json) {
  if (!envelope_json.starts_with(kPlainQuoteStart)) return std::nullopt;
  static thread_local Slot slot;
  const std::string_view text = slot.padded_copy(envelope_json);
  ondemand::document document;
  if (slot.parser.iterate(text.data(), text.size(), slot.capacity).get(document) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  ondemand::object root;
  if (document.get_object().get(root) != simdjson::SUCCESS) return std::nullopt;
  message::Quotes message;
  bool type_seen = false;
  bool body_seen = false;
  for (auto field : root) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return std::nullopt;
    ondemand::value value;
    if (field.value().get(value) != simdjson::SUCCESS) return std::nullopt;
    if (key == "type" && !type_seen) {
      // The start of the text says "QUOTE" already; the value is read to move past it.
      std::string_view type;
      if (value.get_string().get(type) != simdjson::SUCCESS || type != "QUOTE") return std::nullopt;
      type_seen = true;
    } else if (key == "body" && !body_seen) {
      if (!read_body(value, message.quotes)) return std::nullopt;
      body_seen = true;
    } else {
      return std::nullopt;  // accountId, anything unknown, or a member given twice
    }
  }
  if (!type_seen || !body_seen) return std::nullopt;
  // Bytes after the envelope make the text no JSON at all.
  // (At the end, asking for the current place answers "out of bounds".)
  if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
  return message;
}

}  // namespace tollvane::dxtrade
