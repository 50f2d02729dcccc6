#include "json/decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "log/debug_format.hpp"

namespace tollvane::json {

// One parser and one padded input buffer per thread, reused from parse to parse: the
// parser keeps its internal buffers and the input copy needs no allocation once the
// buffer is large enough.
struct ParsedText::Slot {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  bool busy = false;

  simdjson::error_code parse(std::string_view text, Element& root) {
    std::size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
    if (capacity < needed) {
      capacity = std::max(needed, 2 * capacity);
      buffer = std::make_unique<char[]>(capacity);  // zeroed, so the padding is defined
    }
    if (!text.empty()) std::memcpy(buffer.get(), text.data(), text.size());
    std::memset(buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return parser.parse(buffer.get(), text.size(), false).get(root);
  }
};

ParsedText::ParsedText(std::string_view text) : slot_(nullptr), owns_slot_(false), root_(Element{}) {
  static thread_local Slot shared;
  if (shared.busy) {
    // A parse inside another parse's callback must not overwrite the outer document.
    slot_ = new Slot;
    owns_slot_ = true;
  } else {
    slot_ = &shared;
  }
  slot_->busy = true;
  Element root;
  auto code = slot_->parse(text, root);
  if (code != simdjson::SUCCESS) {
    root_ = fail(Error::json(simdjson::error_message(code)));
  } else {
    root_ = root;
  }
}

ParsedText::~ParsedText() {
  slot_->busy = false;
  if (owns_slot_) delete slot_;
}

Element null_element() {
  // Every thread that decodes has ended before the process does, so this may go with the
  // other statics.
  struct Holder {
    Holder() {
      constexpr std::string_view text = "null";
      // Parsing the literal "null" cannot fail.
      [[maybe_unused]] auto code = parser.parse_into_document(document, text.data(), text.size()).get(null);
    }
    simdjson::dom::parser parser;
    simdjson::dom::document document;
    Element null;
  };
  static const Holder holder;
  return holder.null;
}

// ---------------------------------------------------------------------------------------

std::string describe(Element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::STRING:
      return "string " + debug_format::quoted(value.get_string().value_unsafe()).text();
    case element_type::INT64:
      return fmt::format("integer `{}`", value.get_int64().value_unsafe());
    case element_type::UINT64:
      return fmt::format("integer `{}`", value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return fmt::format("floating point `{}`", number_text(value.get_double().value_unsafe()));
    case element_type::BOOL:
      return value.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
    case element_type::NULL_VALUE:
      return "null";
    case element_type::ARRAY:
      return "sequence";
    case element_type::OBJECT:
      return "map";
  }
  return "value";
}

Error invalid_type(Element value, std::string_view expected) {
  return Error::json(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Error missing_field(std::string_view key) {
  return Error::json(fmt::format("missing field `{}`", key));
}

Error duplicate_field(std::string_view key) {
  return Error::json(fmt::format("duplicate field `{}`", key));
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form, e.g. "-1.5e+00", then laid out as a
  // plain decimal unless the exponent is far from zero.
  char raw[64];
  auto [end, ec] = std::to_chars(raw, raw + sizeof raw, value, std::chars_format::scientific);
  if (ec != std::errc{}) return fmt::format("{}", value);
  std::string_view sci(raw, static_cast<std::size_t>(end - raw));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  auto exponent_text = sci.substr(e_at + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

std::string compact_text(Element value) {
  // simdjson::to_string's own builder, kept per thread: a fresh one grows its buffer from
  // nothing for every value, and this runs for values inside every pushed order.
  static thread_local simdjson::internal::string_builder<> builder;
  builder.clear();
  builder.append(value);
  return std::string(builder.str());
}

// ---------------------------------------------------------------------------------------

Result<std::string> read_string(Element value) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) return fail(invalid_type(value, "a string"));
  return std::string(text);
}

Result<std::int64_t> read_i64(Element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::INT64:
      return value.get_int64().value_unsafe();
    case element_type::UINT64:
      return fail(Error::json(
          fmt::format("invalid value: integer `{}`, expected i64", value.get_uint64().value_unsafe())));
    default:
      return fail(invalid_type(value, "i64"));
  }
}

Result<double> read_f64(Element value) {
  if (auto number = number_as_double(value)) return *number;
  return fail(invalid_type(value, "f64"));
}

Result<bool> read_bool(Element value) {
  bool flag = false;
  if (value.get(flag) != simdjson::SUCCESS) return fail(invalid_type(value, "a boolean"));
  return flag;
}

Result<nlohmann::json> read_any(Element value) {
  return to_any(value);
}

nlohmann::json to_any(Element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::ARRAY: {
      // Named first: a range-for over value_unsafe() would iterate a dead temporary.
      simdjson::dom::array array = value.get_array().value_unsafe();
      nlohmann::json out = nlohmann::json::array();
      for (Element item : array) out.push_back(to_any(item));
      return out;
    }
    case element_type::OBJECT: {
      simdjson::dom::object object = value.get_object().value_unsafe();
      nlohmann::json out = nlohmann::json::object();
      for (auto member : object) out[std::string(member.key)] = to_any(member.value);
      return out;
    }
    case element_type::INT64:
      return value.get_int64().value_unsafe();
    case element_type::UINT64:
      return value.get_uint64().value_unsafe();
    case element_type::DOUBLE:
      return value.get_double().value_unsafe();
    case element_type::STRING:
      return std::string(value.get_string().value_unsafe());
    case element_type::BOOL:
      return value.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

std::optional<std::string> string_or_number(std::optional<Element> value) {
  using simdjson::dom::element_type;
  if (!value) return std::nullopt;
  switch (value->type()) {
    case element_type::NULL_VALUE:
      return std::nullopt;
    case element_type::STRING:
      return std::string(value->get_string().value_unsafe());
    case element_type::INT64:
      return std::to_string(value->get_int64().value_unsafe());
    case element_type::UINT64:
      return std::to_string(value->get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return number_text(value->get_double().value_unsafe());
    default:
      return to_any(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::optional<double> nan_as_none(std::optional<Element> value) {
  if (!value) return std::nullopt;
  return number_as_double(*value);
}

std::optional<Element> last_member(Element value, std::string_view key) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<Element> found;
  for (auto member : object) {
    if (member.key == key) found = member.value;
  }
  return found;
}

// ---------------------------------------------------------------------------------------

namespace {

// A cheap hash of a member name for the record reader's filter: the name's length and its
// first and last eight bytes.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  const std::size_t size = name.size();
  if (size >= sizeof head) {
    std::memcpy(&head, name.data(), sizeof head);
    std::memcpy(&tail, name.data() + size - sizeof tail, sizeof tail);
  } else if (size > 0) {
    std::memcpy(&head, name.data(), size);
  }
  return (head * 0x9E3779B97F4A7C15ULL) ^ ((tail + size) * 0xC2B2AE3D27D4EB4FULL);
}

}  // namespace

RecordReader::RecordReader(Element value, std::string_view record) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) {
    error_ = invalid_type(value, record);
    return;
  }
  const std::size_t size = object.size();
  if (size > std::size(inline_members_.members)) {
    spilled_members_.resize(size);
    members_ = spilled_members_.data();
  } else {
    members_ = inline_members_.members;
  }
  // A small record is cheaper to search member by member than to hash: it gets no filter.
  uses_filter_ = size > kSmallRecord;
  for (auto member : object) {
    if (uses_filter_) {
      const std::size_t bit = filter_bit(member.key);
      // A name whose bit is already set may repeat an earlier one: compare it to them all.
      if (!has_repeats_ && filter_has(bit)) {
        for (std::size_t i = 0; i < count_; ++i) {
          if (members_[i].name == member.key) {
            has_repeats_ = true;
            break;
          }
        }
      }
      filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    } else if (!has_repeats_) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (same_name(members_[i].name, member.key)) {
          has_repeats_ = true;
          break;
        }
      }
    }
    new (&members_[count_++]) Member{member.key, member.value};
  }
}

std::size_t RecordReader::filter_bit(std::string_view name) {
  return static_cast<std::size_t>(name_hash(name) >> (64 - kFilterBitsLog2));
}

bool RecordReader::filter_has(std::size_t bit) const {
  return (filter_[bit / 64] >> (bit % 64)) & 1U;
}

std::optional<Element> RecordReader::member(std::string_view key) {
  if (has_repeats_) {
    // Some name is given twice: look at every member, so a repeat of `key` is found.
    std::optional<Element> found;
    for (std::size_t i = 0; i < count_; ++i) {
      if (members_[i].name != key) continue;
      if (found) {
        if (!error_) error_ = duplicate_field(key);
        return std::nullopt;
      }
      found = members_[i].value;
    }
    return found;
  }
  // Decoders read members in the order the broker writes them, so the member after the
  // last one found is the likely one; a name not in the filter is certainly absent.
  if (cursor_ < count_ && same_name(members_[cursor_].name, key)) return members_[cursor_++].value;
  if (uses_filter_ && !filter_has(filter_bit(key))) return std::nullopt;
  // Onwards from the expected place first, then from the start.
  std::size_t i = cursor_ < count_ ? cursor_ : 0;
  for (std::size_t looked = 0; looked < count_; ++looked) {
    if (same_name(members_[i].name, key)) {
      cursor_ = i + 1;
      return members_[i].value;
    }
    if (++i == count_) i = 0;
  }
  return std::nullopt;
}

void RecordReader::any_or_null(std::string_view key, nlohmann::json& out) {
  if (error_) return;
  auto value = member(key);
  if (error_) return;
  out = value ? to_any(*value) : nlohmann::json(nullptr);
}

void RecordReader::string_or_number(std::string_view key, std::optional<std::string>& out) {
  if (error_) return;
  auto value = member(key);
  if (error_) return;
  out = json::string_or_number(value);
}

void RecordReader::nan_as_none(std::string_view key, std::optional<double>& out) {
  if (error_) return;
  auto value = member(key);
  if (error_) return;
  out = json::nan_as_none(value);
}

}  // namespace tollvane::json
