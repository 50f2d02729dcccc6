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

// A plain JSON number of at most 15 digits and no exponent (prices have none), converted
// straight from its text: the digits and the power of ten are exact doubles, so one division
// rounds to the nearest double, as every simdjson kernel does. Absent for any other text.
std::optional<double> plain_number(std::string_view token) {
  token = token.substr(0, token.find_last_not_of(" \t\n\r") + 1);  // the token may end in spaces
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::size_t at = 0;
  const bool negative = at < token.size() && token[at] == '-';
  if (negative) ++at;
  auto is_digit = [&](std::size_t i) { return i < token.size() && token[i] >= '0' && token[i] <= '9'; };
  if (!is_digit(at)) return std::nullopt;
  // JSON allows no leading zero before further integer digits.
  if (token[at] == '0' && is_digit(at + 1)) return std::nullopt;
  std::uint64_t digits = 0;
  int count = 0;
  for (; is_digit(at); ++at, ++count) digits = digits * 10 + static_cast<std::uint64_t>(token[at] - '0');
  int fraction = 0;
  if (at < token.size() && token[at] == '.') {
    ++at;
    if (!is_digit(at)) return std::nullopt;
    for (; is_digit(at); ++at, ++count, ++fraction)
      digits = digits * 10 + static_cast<std::uint64_t>(token[at] - '0');
  }
  if (at != token.size() || count > 15) return std::nullopt;
  if (fraction == 0) {
    // An integer, which the general decoder reads as one and then converts: "-0" is 0.
    const auto integer = static_cast<std::int64_t>(digits);
    return static_cast<double>(negative ? -integer : integer);
  }
  const double magnitude = static_cast<double>(digits) / kPowersOfTen[fraction];
  return negative ? -magnitude : magnitude;
}

// A number as the general decoder reads an f64: any JSON number simdjson can hold.
bool read_f64(ondemand::value value, std::optional<double>& out) {
  if (auto number = plain_number(value.raw_json_token())) {
    out = *number;
    return true;
  }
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
      // Longer decimals and exponents are left to the general decoder: simdjson's portable
      // kernel (which On-Demand runs here) and its vector kernels (the general decoder's DOM
      // parse) may round those apart on their slow paths.
      return false;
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
