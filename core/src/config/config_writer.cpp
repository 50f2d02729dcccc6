#include "config/config_writer.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace tollvane::config_detail {
namespace {

// A basic (double-quoted) TOML string; non-ASCII text is kept as it is.
std::string toml_basic_string(const std::string& text) {
  std::ostringstream out;
  out << toml::toml_formatter{toml::value<std::string>(text), toml::format_flags::allow_unicode_strings};
  return out.str();
}

// Shortest text that reads back as the same double, always in TOML float form
// (a whole number keeps ".0", so it is not read back as an integer).
std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

class TomlText {
 public:
  void table(std::string_view header) {
    if (!text_.empty()) text_ += '\n';
    text_ += fmt::format("[{}]\n", header);
  }
  void array_entry(std::string_view header) {
    if (!text_.empty()) text_ += '\n';
    text_ += fmt::format("[[{}]]\n", header);
  }
  void key(std::string_view name, std::string_view value_text) {
    text_ += fmt::format("{} = {}\n", name, value_text);
  }
  void string_key(std::string_view name, const std::string& value) { key(name, toml_basic_string(value)); }
  void string_key(std::string_view name, const std::optional<std::string>& value) {
    if (value) string_key(name, *value);
  }
  void float_key(std::string_view name, const std::optional<double>& value) {
    if (value) key(name, float_text(*value));
  }

  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

const char* broker_type_name(BrokerType type) {
  return type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

}  // namespace

std::expected<std::string, std::string> config_to_toml(const Config& config) {
  // TOML integers are signed 64-bit.
  if (config.tui.refresh_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        fmt::format("refresh_ms {} does not fit in a TOML integer", config.tui.refresh_ms));
  }

  TomlText out;
  out.string_key("theme", config.theme);
  // An absent `hotkeys` key means the default list, so an empty list must be written.
  if (config.hotkeys.empty()) out.key("hotkeys", "[]");

  const BrokerConfig& broker = config.broker;
  out.table("broker");
  out.key("broker_type", toml_basic_string(broker_type_name(broker.broker_type)));
  out.string_key("base_url", broker.base_url);
  out.string_key("gateway_address", broker.gateway_address);
  if (broker.client_id) out.key("client_id", fmt::format("{}", *broker.client_id));
  // `username` and `password` are never written: the credential store keeps them, and
  // this program must not put a secret into a plain file.

  out.table("account");
  out.string_key("id", config.account.id);
  out.key("allow_live", config.account.allow_live ? "true" : "false");

  // The default ("auto") is left out, so files that never named a store stay as they were.
  if (config.credentials.store != CredentialStoreChoice::Auto) {
    out.table("credentials");
    out.key("store",
            toml_basic_string(config.credentials.store == CredentialStoreChoice::Kernel ? "kernel"
                                                                                        : "secret-service"));
  }

  out.table("tui");
  out.key("refresh_ms", fmt::format("{}", config.tui.refresh_ms));
  out.string_key("debug_log", config.tui.debug_log);
  if (!config.tui.watchlist.empty()) {
    std::string list = "[";
    for (const std::string& symbol : config.tui.watchlist) {
      if (list.size() > 1) list += ", ";
      list += toml_basic_string(symbol);
    }
    out.key("watchlist", list + "]");
  }

  // Written in the largest unit that keeps it whole, as a person would write it.
  if (const auto idle = config.session.idle_seconds) {
    out.table("session");
    const std::string text = *idle % 3600 == 0 ? fmt::format("{}h", *idle / 3600)
                             : *idle % 60 == 0 ? fmt::format("{}m", *idle / 60)
                                               : fmt::format("{}s", *idle);
    out.key("idle", toml_basic_string(text));
  }

  for (const HotkeyBinding& binding : config.hotkeys) {
    out.array_entry("hotkeys");
    out.string_key("key", binding.key);
    out.string_key("action", binding.action);
    out.float_key("quantity", binding.quantity);
    out.float_key("price_offset", binding.price_offset);
  }
  return out.take();
}

}  // namespace tollvane::config_detail
