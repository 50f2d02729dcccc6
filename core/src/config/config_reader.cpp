/*
 * Turns TOML text into a Config through small typed readers, and separately lists the names in the
 * file that those readers would ignore. parse_config_text hands the parsed root to read_config,
 * which calls one reader per section; the first SchemaError ends the read and travels up until it
 * becomes one line of text with its position. unknown_keys parses the text again on its own and
 * compares names with tables kept by hand, so a key added to a reader must be added there too. The
 * two passes share no state.
 */
#include "config/config_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tollvane/nearest_name.hpp"

namespace tollvane::config_detail {
namespace {

// A schema error and the place in the file it refers to.
struct SchemaError {
  // The bare message; with_position adds the line and column when the error leaves
  // parse_config_text.
  std::string text;
  toml::source_position where;
  // Where in the schema the problem lies, for a position that alone does not say (a
  // missing key is placed at its table's start): "[broker] needs `base_url`".
  std::string note{};
};

template <typename T>
using Read = std::expected<T, SchemaError>;

std::string with_position(std::string_view text, toml::source_position where) {
  // The document root has no position of its own; its problems belong at the start.
  if (where.line == 0) where = {1, 1};
  return fmt::format("{} at line {}, column {}", text, where.line, where.column);
}

const char* kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::none:
      break;
  }
  return "value";
}

std::unexpected<SchemaError> invalid_type(const toml::node& node, std::string_view expected) {
  return std::unexpected(SchemaError{fmt::format("invalid type: {}, expected {}", kind_name(node), expected),
                                     node.source().begin});
}

// `owner` names the table that lacks the key, as the file writes it ("[broker]").
std::unexpected<SchemaError> missing_field(const toml::table& table, std::string_view key,
                                           std::string_view owner) {
  return std::unexpected(SchemaError{fmt::format("missing field `{}`", key), table.source().begin,
                                     fmt::format("{} needs `{}`", owner, key)});
}

// An absent key is a success holding nothing, while a value of another type is an error, so
// callers can tell the two apart.
Read<std::optional<std::string>> optional_string(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  if (const auto* text = node->as_string()) return text->get();
  return invalid_type(*node, "a string");
}

Read<std::string> required_string(const toml::table& table, std::string_view key, std::string_view owner) {
  // Two layers are unwrapped in turn: a failed Read means the value has the wrong type, an empty
  // optional means the key is absent. An empty string counts as present and passes.
  auto value = optional_string(table, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return missing_field(table, key, owner);
  return std::move(**value);
}

// The fallback stands in for an absent key only; `allow_live = "true"` is an error and does not
// quietly become the fallback.
Read<bool> boolean_or(const toml::table& table, std::string_view key, bool fallback) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return fallback;
  if (const auto* flag = node->as_boolean()) return flag->get();
  return invalid_type(*node, "a boolean");
}

Read<std::uint64_t> unsigned_or(const toml::table& table, std::string_view key, std::uint64_t fallback) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return fallback;
  const auto* integer = node->as_integer();
  if (integer == nullptr) return invalid_type(*node, "u64");
  // TOML integers arrive as signed 64-bit values, so the sign has to be checked before the cast:
  // -1 would otherwise turn into 18446744073709551615.
  if (integer->get() < 0) {
    return std::unexpected(SchemaError{
        fmt::format("invalid value: integer `{}`, expected u64", integer->get()), node->source().begin});
  }
  return static_cast<std::uint64_t>(integer->get());
}

Read<std::optional<std::int32_t>> optional_i32(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  const auto* integer = node->as_integer();
  if (integer == nullptr) return invalid_type(*node, "i32");
  std::int64_t value = integer->get();
  // The range is checked while the value is still 64 bits wide. Both limits pass; 2147483648 is
  // refused, where a bare cast would give -2147483648.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(
        SchemaError{fmt::format("invalid value: integer `{}`, expected i32", value), node->source().begin});
  }
  return static_cast<std::int32_t>(value);
}

// Integers are accepted where a number is expected, as the TOML reader of record did.
Read<std::optional<double>> optional_number(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  if (const auto* real = node->as_floating_point()) return real->get();
  // `quantity = 1` and `quantity = 1.0` give the same double; an integer beyond 2^53 may be
  // rounded.
  if (const auto* integer = node->as_integer()) return static_cast<double>(integer->get());
  return invalid_type(*node, "f64");
}

Read<std::vector<std::string>> string_list(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  // An absent key and an empty array give the same empty list, unlike in read_hotkeys.
  if (node == nullptr) return std::vector<std::string>{};
  const toml::array* array = node->as_array();
  if (array == nullptr) return invalid_type(*node, "a sequence of strings");
  std::vector<std::string> values;
  for (const toml::node& element : *array) {
    const auto* text = element.as_string();
    // One element of another type fails the whole list, and the error points at that element, not
    // at the array.
    if (text == nullptr) return invalid_type(element, "a string");
    values.push_back(text->get());
  }
  return values;
}

// The pointer borrows from `table`, so it is valid only while the parsed root lives. Null means
// the key is absent; a value that is not a table is an error.
Read<const toml::table*> optional_table(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return nullptr;
  if (const auto* inner = node->as_table()) return inner;
  return invalid_type(*node, "a table");
}

// Names are matched exactly, letter case included, so `IBKR` is refused rather than taken for the
// default.
Read<BrokerType> broker_type_or_default(const toml::table& table) {
  const toml::node* node = table.get("broker_type");
  if (node == nullptr) return BrokerType::DxTrade;
  const auto* text = node->as_string();
  if (text == nullptr) return invalid_type(*node, "`dxtrade` or `ibkr`");
  if (text->get() == "dxtrade") return BrokerType::DxTrade;
  if (text->get() == "ibkr") return BrokerType::Ibkr;
  return std::unexpected(SchemaError{
      fmt::format("unknown variant `{}`, expected `dxtrade` or `ibkr`", text->get()), node->source().begin});
}

// Unwraps a Read<T> into `target`, or returns its error from the enclosing function.
#define TOLLVANE_READ_INTO(target, expression)                     \
  do {                                                             \
    auto read_value_ = (expression);                               \
    if (!read_value_) return std::unexpected(read_value_.error()); \
    (target) = std::move(*read_value_);                            \
  } while (false)

Read<BrokerConfig> read_broker(const toml::table& table) {
  BrokerConfig broker;
  // The macro returns from this function at the first error, so the order of these lines decides
  // which problem is reported: an unknown broker_type hides a missing base_url.
  TOLLVANE_READ_INTO(broker.broker_type, broker_type_or_default(table));
  // Required whatever the broker type, so an `ibkr` file needs it too.
  TOLLVANE_READ_INTO(broker.base_url, required_string(table, "base_url", "[broker]"));
  TOLLVANE_READ_INTO(broker.gateway_address, optional_string(table, "gateway_address"));
  TOLLVANE_READ_INTO(broker.client_id, optional_i32(table, "client_id"));
  // Both credentials are optional here. Config::load takes them out of the record before returning
  // it, and tries to move them to the credential store when both are non-empty.
  TOLLVANE_READ_INTO(broker.username, optional_string(table, "username"));
  TOLLVANE_READ_INTO(broker.password, optional_string(table, "password"));
  return broker;
}

Read<AccountConfig> read_account(const toml::table& table) {
  AccountConfig account;
  TOLLVANE_READ_INTO(account.id, optional_string(table, "id"));
  // An absent key leaves this false, so live use has to be written out in the file.
  TOLLVANE_READ_INTO(account.allow_live, boolean_or(table, "allow_live", false));
  return account;
}

// An absent key means the same as `auto`. Config::load hands the choice to open_credential_store
// when it moves credentials out of the file, so a wrong name must fail here and not fall back to
// another store.
Read<CredentialStoreChoice> store_choice_or_default(const toml::table& table) {
  const toml::node* node = table.get("store");
  if (node == nullptr) return CredentialStoreChoice::Auto;
  const auto* text = node->as_string();
  if (text == nullptr) return invalid_type(*node, "`auto`, `secret-service` or `kernel`");
  if (text->get() == "auto") return CredentialStoreChoice::Auto;
  if (text->get() == "secret-service") return CredentialStoreChoice::SecretService;
  if (text->get() == "kernel") return CredentialStoreChoice::Kernel;
  return std::unexpected(SchemaError{
      fmt::format("unknown variant `{}`, expected one of `auto`, `secret-service`, `kernel`", text->get()),
      node->source().begin});
}

Read<CredentialsConfig> read_credentials(const toml::table& table) {
  CredentialsConfig credentials;
  TOLLVANE_READ_INTO(credentials.store, store_choice_or_default(table));
  return credentials;
}

Read<TuiConfig> read_tui(const toml::table& table) {
  TuiConfig tui;
  // The fallback comes from a default-constructed TuiConfig, so the default is not repeated here
  // and cannot drift from the struct's own.
  TOLLVANE_READ_INTO(tui.refresh_ms, unsigned_or(table, "refresh_ms", TuiConfig{}.refresh_ms));
  TOLLVANE_READ_INTO(tui.debug_log, optional_string(table, "debug_log"));
  TOLLVANE_READ_INTO(tui.watchlist, string_list(table, "watchlist"));
  return tui;
}

// A duration as the file writes it: a whole number of seconds, minutes or hours ("90s",
// "30m", "2h"), or "off".
Read<std::optional<std::uint64_t>> idle_or_off(const toml::table& table) {
  const toml::node* node = table.get("idle");
  if (node == nullptr) return std::nullopt;
  const auto* text = node->as_string();
  const auto invalid = [node](std::string_view value) {
    return std::unexpected(SchemaError{
        fmt::format(
            "invalid value `{}` for `idle`, expected a duration such as `90s`, `30m` or `2h`, or `off`",
            value),
        node->source().begin});
  };
  if (text == nullptr) return invalid_type(*node, "a duration such as `30m`, or `off`");
  const std::string& value = text->get();
  // Gives the same result as an absent key; the caller cannot tell the two apart.
  if (value == "off") return std::nullopt;
  // At least one digit and a unit, at most seven digits and a unit. The largest value, `9999999h`,
  // is 35999996400 seconds, so neither the sum below nor the product at the end can overflow 64
  // bits.
  if (value.size() < 2 || value.size() > 8) return invalid(value);
  std::uint64_t number = 0;
  // Every character but the last must be a digit, which refuses signs, spaces and fractions such
  // as `1.5h`. For `30m` the number grows 0, 3, 30, and the unit 60 then gives 1800 seconds.
  for (char c : std::string_view(value).substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return invalid(value);
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  std::uint64_t unit = 0;
  switch (value.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    default:
      return invalid(value);
  }
  // Zero is refused in any unit, so a returned number is at least 1 and `off` remains the way to
  // write no limit.
  if (number == 0) return invalid(value);
  return number * unit;
}

Read<SessionConfig> read_session(const toml::table& table) {
  SessionConfig session;
  TOLLVANE_READ_INTO(session.idle_seconds, idle_or_off(table));
  return session;
}

// Checks only that the fields are present and of the right type; whether the key or the action
// names something real is not looked at here.
Read<HotkeyBinding> read_hotkey(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "struct HotkeyBinding");
  HotkeyBinding binding;
  TOLLVANE_READ_INTO(binding.key, required_string(*table, "key", "each [[hotkeys]] entry"));
  TOLLVANE_READ_INTO(binding.action, required_string(*table, "action", "each [[hotkeys]] entry"));
  TOLLVANE_READ_INTO(binding.quantity, optional_number(*table, "quantity"));
  TOLLVANE_READ_INTO(binding.price_offset, optional_number(*table, "price_offset"));
  return binding;
}

Read<std::vector<HotkeyBinding>> read_hotkeys(const toml::table& root) {
  const toml::node* node = root.get("hotkeys");
  // Only an absent key means the default list; an explicit empty array stays empty.
  if (node == nullptr) return default_hotkeys();
  // A single-bracket `[hotkeys]` is a table, not an array of tables, and is refused here.
  const auto* array = node->as_array();
  if (array == nullptr) return invalid_type(*node, "a sequence");
  std::vector<HotkeyBinding> bindings;
  bindings.reserve(array->size());
  for (const toml::node& element : *array) {
    HotkeyBinding binding;
    // One bad entry fails the whole file; a shortened list is never returned.
    TOLLVANE_READ_INTO(binding, read_hotkey(element));
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

Read<Config> read_config(const toml::table& root) {
  Config config;
  // Reused for each section in turn. optional_table overwrites it, with null for an absent
  // section, so the table of an earlier section is not read twice.
  const toml::table* section = nullptr;

  TOLLVANE_READ_INTO(section, optional_table(root, "broker"));
  if (section == nullptr) {
    auto missing = missing_field(root, "broker", "the file");
    // Replaces the generic note, which would read "the file needs `broker`" and not mention that
    // the section must also hold base_url.
    missing.error().note = "the file needs a [broker] section with base_url";
    return missing;
  }
  TOLLVANE_READ_INTO(config.broker, read_broker(*section));

  TOLLVANE_READ_INTO(section, optional_table(root, "account"));
  // An absent section keeps the defaults Config was built with. The macro expands to a single
  // do-while statement, so this `if` without braces guards all of it.
  if (section != nullptr) TOLLVANE_READ_INTO(config.account, read_account(*section));

  TOLLVANE_READ_INTO(section, optional_table(root, "credentials"));
  if (section != nullptr) TOLLVANE_READ_INTO(config.credentials, read_credentials(*section));

  TOLLVANE_READ_INTO(section, optional_table(root, "tui"));
  if (section != nullptr) TOLLVANE_READ_INTO(config.tui, read_tui(*section));

  TOLLVANE_READ_INTO(section, optional_table(root, "session"));
  if (section != nullptr) TOLLVANE_READ_INTO(config.session, read_session(*section));

  TOLLVANE_READ_INTO(config.hotkeys, read_hotkeys(root));
  TOLLVANE_READ_INTO(config.theme, optional_string(root, "theme"));
  return config;
}

#undef TOLLVANE_READ_INTO

// The keys each part of the file may hold; keep in step with the readers above.
struct KnownSection {
  std::string_view name;
  std::vector<std::string_view> keys;
};

// Returns a reference to one static vector, so iterators taken from separate calls belong to the
// same container; unknown_keys relies on this when it compares its search result with end().
const std::vector<KnownSection>& known_sections() {
  static const std::vector<KnownSection> sections{
      {"broker", {"broker_type", "base_url", "gateway_address", "client_id", "username", "password"}},
      {"account", {"id", "allow_live"}},
      {"credentials", {"store"}},
      {"tui", {"refresh_ms", "debug_log", "watchlist"}},
      {"session", {"idle"}},
  };
  return sections;
}

// Kept apart from known_sections because hotkeys is an array of tables, which unknown_keys walks
// entry by entry.
const std::vector<std::string_view> kHotkeyKeys{"key", "action", "quantity", "price_offset"};
// Serves only to find a near name for a hint. Which names are accepted at the top is decided by
// the branches in unknown_keys, so a new top-level name needs a change in both places.
const std::vector<std::string_view> kTopLevelNames{"broker",  "account", "credentials", "tui",
                                                   "session", "hotkeys", "theme"};

struct Unknown {
  // Kept beside the finished text because the findings are sorted by line and column, and the text
  // shows only the line.
  toml::source_position where;
  std::string text;
};

std::string line_of(toml::source_position where) {
  return fmt::format("line {}", where.line == 0 ? 1 : where.line);
}

// The result brings its own leading "; " and is empty when no name is close enough, so callers
// append it without a test. `section` changes only how the name is shown.
std::string did_you_mean(std::string_view typed, const std::vector<std::string_view>& known, bool section) {
  auto nearest = nearest_name(typed, known);
  if (!nearest) return "";
  return section ? fmt::format("; did you mean [{}]?", *nearest)
                 : fmt::format("; did you mean `{}`?", *nearest);
}

void check_keys(const toml::table& table, std::string_view shown_section,
                const std::vector<std::string_view>& known, std::vector<Unknown>& found) {
  for (const auto& [key, node] : table) {
    if (std::ranges::find(known, key.str()) != known.end()) continue;
    found.push_back({key.source().begin,
                     fmt::format("unknown key `{}` in {} at {}{}", key.str(), shown_section,
                                 line_of(key.source().begin), did_you_mean(key.str(), known, false))});
  }
}

// A key at the top of the file that some section knows was most likely meant for it.
std::optional<std::string_view> section_knowing(std::string_view key) {
  // No key is listed under two sections at present; if one were, the first section in the list
  // would be named.
  for (const KnownSection& section : known_sections()) {
    if (std::ranges::find(section.keys, key) != section.keys.end()) return section.name;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> unknown_keys(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    // Text that does not parse gives no findings, as parse_config_text reports the syntax error
    // itself.
    return {};
  }
  std::vector<std::string_view> section_names;
  for (const KnownSection& section : known_sections()) section_names.push_back(section.name);

  std::vector<Unknown> found;
  for (const auto& [key, node] : root) {
    const std::string_view name = key.str();
    const toml::source_position where = key.source().begin;
    const auto known =
        std::ranges::find_if(known_sections(), [&](const KnownSection& s) { return s.name == name; });
    if (known != known_sections().end()) {
      // A known section that is not a table is passed over, because read_config already rejects it
      // with an error. The same holds for hotkeys below.
      if (const auto* table = node.as_table())
        check_keys(*table, fmt::format("[{}]", name), known->keys, found);
      continue;
    }
    if (name == "hotkeys") {
      if (const auto* array = node.as_array()) {
        for (const toml::node& element : *array) {
          if (const auto* table = element.as_table()) check_keys(*table, "[[hotkeys]]", kHotkeyKeys, found);
        }
      }
      continue;
    }
    if (name == "theme") continue;
    // Tables are tested before section_knowing, so the kind of value decides the message: a
    // section [idle] is an unknown section, while `idle = "30m"` at the top of the file is said to
    // belong in [session].
    if (node.is_table()) {
      found.push_back({where, fmt::format("unknown section [{}] at {}{}", name, line_of(where),
                                          did_you_mean(name, section_names, true))});
    } else if (auto owner = section_knowing(name)) {
      found.push_back(
          {where, fmt::format("unknown key `{}` at {}; it belongs in [{}]", name, line_of(where), *owner)});
    } else {
      found.push_back({where, fmt::format("unknown key `{}` at {}{}", name, line_of(where),
                                          did_you_mean(name, kTopLevelNames, false))});
    }
  }
  // toml::table iterates in the order of its key names, not of the file, so the findings are put
  // back into file order here.
  std::ranges::stable_sort(found, [](const Unknown& a, const Unknown& b) {
    return a.where.line != b.where.line ? a.where.line < b.where.line : a.where.column < b.where.column;
  });
  std::vector<std::string> lines;
  lines.reserve(found.size());
  // Moves the texts out, which leaves `found` unfit for further use.
  for (Unknown& unknown : found) lines.push_back(std::move(unknown.text));
  return lines;
}

std::expected<Config, std::string> parse_config_text(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // Catching the parser's exception here lets callers deal with one kind of failure, a line of
    // text, for syntax and schema errors alike.
    return std::unexpected(with_position(error.description(), error.source().begin));
  }
  auto config = read_config(root);
  if (!config) {
    std::string shown = with_position(config.error().text, config.error().where);
    if (!config.error().note.empty()) shown += fmt::format(" ({})", config.error().note);
    return std::unexpected(std::move(shown));
  }
  return std::move(*config);
}

}  // namespace tollvane::config_detail
