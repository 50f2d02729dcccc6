#pragma once
// Strict decoding of broker JSON over simdjson's DOM. Every reader of what a broker
// sends goes through here, so the wire rules hold in one place:
//   - a record member is required, optional (absent or null give "absent") or default
//     empty (absent gives an empty list, null is an error);
//   - a value of the wrong kind is an error, and so is a record member given twice;
//   - members a record does not list are ignored;
//   - integers and floating-point numbers stay distinct (an i64 member refuses 1.5).
// Error texts name the member and what was wrong: "missing field `type`",
// "duplicate field `symbol`", "invalid type: string \"x\", expected f64". simdjson's
// own parse errors carry no position; a whole document with an integer beyond 64 bits
// or a number beyond the double range (1e400) is refused by simdjson and is simply
// an undecodable document.
//
// Elements point into the document of the parse that produced them: they are valid only
// inside the callback given to decode_text.

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tollvane/error.hpp"

namespace tollvane::json {

using Element = simdjson::dom::element;

// ---------------------------------------------------------------------------------------
// Whole documents

// A parse of one text with this thread's reusable parser (a nested parse on the same
// thread, from inside a callback, gets a parser of its own). The input is copied into a
// padded buffer, so any string_view may be passed.
class ParsedText {
 public:
  explicit ParsedText(std::string_view text);
  ~ParsedText();
  ParsedText(const ParsedText&) = delete;
  ParsedText& operator=(const ParsedText&) = delete;

  // The root value, or simdjson's error text as a Json error.
  [[nodiscard]] const Result<Element>& root() const { return root_; }

 private:
  struct Slot;
  Slot* slot_;
  bool owns_slot_;
  Result<Element> root_;
};

// Parses `text` and hands its root to `decode` (Element -> Result<T>); the elements die
// when this returns.
template <typename Decode>
auto decode_text(std::string_view text, Decode&& decode) -> std::invoke_result_t<Decode, Element> {
  ParsedText parsed(text);
  if (!parsed.root()) return fail(parsed.root().error());
  return std::forward<Decode>(decode)(*parsed.root());
}

// A JSON null that lives for the whole process: stands in for an absent "any" value.
Element null_element();

// ---------------------------------------------------------------------------------------
// Texts

// What a value is, as the error texts show it: string "x", integer `5`, floating point
// `1.5`, boolean `true`, null, sequence, map.
std::string describe(Element value);
// "invalid type: {describe(value)}, expected {expected}" as a Json error.
Error invalid_type(Element value, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);

// Shortest round-trip decimal text of a finite double, with ".0" on whole numbers and
// an exponent only for very large or small magnitudes: 1.5, 12.0, 1e21, 1e-7.
std::string number_text(double value);

// Compact JSON text of a value as it was received (duplicate members included).
std::string compact_text(Element value);

// ---------------------------------------------------------------------------------------
// Values. Each reader fails with a Json error naming what it expected.

Result<std::string> read_string(Element value);
Result<std::int64_t> read_i64(Element value);  // JSON integer in the signed 64-bit range
Result<double> read_f64(Element value);        // any JSON number
Result<bool> read_bool(Element value);
// Any JSON value, kept unchanged (objects with a repeated key keep the last value).
Result<nlohmann::json> read_any(Element value);
nlohmann::json to_any(Element value);

template <typename Read>
using read_value_t = typename std::invoke_result_t<Read, Element>::value_type;

// JSON array whose every element decodes with `read`; one bad element fails the list.
template <typename Read>
Result<std::vector<read_value_t<Read>>> read_list(Element value, Read read) {
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) return fail(invalid_type(value, "a sequence"));
  std::vector<read_value_t<Read>> out;
  out.reserve(array.size());
  for (Element item : array) {
    auto decoded = read(item);
    if (!decoded) return fail(std::move(decoded.error()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

// JSON object as a map from member name to `read` of its value (a repeated name keeps
// the last value, as a map insert does).
template <typename Read>
Result<std::map<std::string, read_value_t<Read>>> read_map(Element value, Read read) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) return fail(invalid_type(value, "a map"));
  std::map<std::string, read_value_t<Read>> out;
  for (auto member : object) {
    auto decoded = read(member.value);
    if (!decoded) return fail(std::move(decoded.error()));
    out.insert_or_assign(std::string(member.key), std::move(*decoded));
  }
  return out;
}

// Whether two member names are equal. Names are short: eight bytes at a time, inline,
// costs less than a call to memcmp.
inline bool same_name(std::string_view name, std::string_view key) {
  if (name.size() != key.size()) return false;
  std::size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, name.data() + i, 8);
    std::memcpy(&b, key.data() + i, 8);
    if (a != b) return false;
  }
  for (; i < name.size(); ++i) {
    if (name[i] != key[i]) return false;
  }
  return true;
}

// Lenient readers; they never fail.
// Absent or null: absent. String: itself. Number: its decimal text (12345, 1.5).
// Anything else: its compact JSON text (true, [1,2]).
std::optional<std::string> string_or_number(std::optional<Element> value);
// A JSON number as a double; everything else (absent, null, strings such as "NaN",
// booleans, arrays, objects) is absent.
std::optional<double> nan_as_none(std::optional<Element> value);

// A JSON number of any kind as a double; absent for every other kind. Builds no error
// text, so the lenient reader pays nothing for the nulls the platform sends in place of
// numbers.
inline std::optional<double> number_as_double(Element value) {
  // simdjson's get_double converts either kind of integer too, and refuses everything else.
  double number = 0;
  if (value.get_double().get(number) != simdjson::SUCCESS) return std::nullopt;
  return number;
}

// The last member named `key` of `value` when it is an object; for bodies that are read
// member by member rather than as records.
std::optional<Element> last_member(Element value, std::string_view key);

// ---------------------------------------------------------------------------------------
// Records

// Reads one record from a JSON object. The first failure is kept and later reads do
// nothing, so a decoder reads member after member and calls finish() once:
//
//   RecordReader in(value, "struct QuoteWire");
//   in.optional("symbol", quote.symbol, read_string);
//   in.optional("bid", quote.bid, read_f64);
//   return in.finish(std::move(quote));
//
// `record` is the expected kind shown when the value is not an object.
class RecordReader {
 public:
  RecordReader(Element value, std::string_view record);
  // Holds pointers into itself.
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // The member's value; absent when the object has no such member. A member given twice
  // is recorded as an error (and reported absent).
  std::optional<Element> member(std::string_view key);

  // Must be present (null is handed to `read`, which decides).
  template <typename T, typename Read>
  void required(std::string_view key, T& out, Read read) {
    if (error_) return;
    auto value = member(key);
    if (error_) return;
    if (!value) {
      error_ = missing_field(key);
      return;
    }
    take(read(*value), out);
  }

  // Absent or null give absent.
  template <typename T, typename Read>
  void optional(std::string_view key, std::optional<T>& out, Read read) {
    if (error_) return;
    auto value = member(key);
    if (error_ || !value || value->is_null()) return;
    auto decoded = read(*value);
    if (!decoded) {
      error_ = std::move(decoded.error());
      return;
    }
    out = std::move(*decoded);
  }

  // A list that may be absent (then empty); null is an error.
  template <typename T, typename Read>
  void default_empty(std::string_view key, std::vector<T>& out, Read read_item) {
    if (error_) return;
    auto value = member(key);
    if (error_ || !value) return;
    take(read_list(*value, read_item), out);
  }

  // Any JSON value, held unchanged; null when absent.
  void any_or_null(std::string_view key, nlohmann::json& out);

  // Lenient members: a repeated member is still an error, but no value is.
  void string_or_number(std::string_view key, std::optional<std::string>& out);
  void nan_as_none(std::string_view key, std::optional<double>& out);

  [[nodiscard]] bool ok() const { return !error_; }

  // Takes the record by reference, so it is moved once, into the result.
  template <typename T>
  Result<std::remove_cvref_t<T>> finish(T&& record) {
    if (error_) return fail(std::move(*error_));
    return std::forward<T>(record);
  }

 private:
  template <typename T, typename U>
  void take(Result<T>&& decoded, U& out) {
    if (!decoded) {
      error_ = std::move(decoded.error());
      return;
    }
    out = std::move(*decoded);
  }

  struct Member {
    std::string_view name;
    Element value;
  };
  // 2^8 bits: a set of the members' name hashes, to tell at once that a name is absent
  // and to look for repeated names only among members whose bits collide. Small on
  // purpose: it is cleared for every record, and a large clear (a string store) stalls the
  // reads of the filter that follow it.
  static constexpr unsigned kFilterBitsLog2 = 8;
  static std::size_t filter_bit(std::string_view name);
  [[nodiscard]] bool filter_has(std::size_t bit) const;

  // Room for the object's members, left uninitialized until a member is stored; records
  // from the platform fit it.
  union InlineMembers {
    InlineMembers() {}
    Member members[48];
  };
  InlineMembers inline_members_;
  std::vector<Member> spilled_members_;
  Member* members_ = nullptr;
  std::size_t count_ = 0;
  std::size_t cursor_ = 0;  // just past the member found last
  bool has_repeats_ = false;
  // Records of at most this many members are searched without the filter.
  static constexpr std::size_t kSmallRecord = 8;
  bool uses_filter_ = false;
  std::array<std::uint64_t, (std::size_t{1} << kFilterBitsLog2) / 64> filter_{};
  std::optional<Error> error_;
};

}  // namespace tollvane::json
