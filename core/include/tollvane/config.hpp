#pragma once
// The program's one configuration file (TOML): which broker back end and where, which
// account, whether live trading is allowed, and terminal front-end settings that this
// program loads and preserves. Login name and password never come back through it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tollvane/error.hpp"

namespace tollvane {

enum class BrokerType { DxTrade, Ibkr };

struct BrokerConfig {
  BrokerType broker_type = BrokerType::DxTrade;
  std::string base_url;
  std::optional<std::string> gateway_address;
  std::optional<std::int32_t> client_id;
  // Legacy plain-text credentials; Config::load moves them to the credential store and
  // never returns them.
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
  std::optional<std::string> id;
  bool allow_live = false;
  bool operator==(const AccountConfig&) const = default;
};

// Where the login name and password are kept (`[credentials] store`): "auto" takes the
// Secret Service when the session bus offers one and the kernel keyring otherwise;
// "secret-service" and "kernel" force one.
enum class CredentialStoreChoice { Auto, SecretService, Kernel };

struct CredentialsConfig {
  CredentialStoreChoice store = CredentialStoreChoice::Auto;
  bool operator==(const CredentialsConfig&) const = default;
};

struct TuiConfig {
  std::uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;
  // Symbols the live screen watches besides the positions' own.
  std::vector<std::string> watchlist{};
  bool operator==(const TuiConfig&) const = default;
};

// The local session process (`[session]`): after `idle` seconds without a request it ends
// itself; absent ("off", the default) it runs until stopped.
struct SessionConfig {
  std::optional<std::uint64_t> idle_seconds;
  bool operator==(const SessionConfig&) const = default;
};

struct HotkeyBinding {
  std::string key;
  std::string action;
  std::optional<double> quantity;
  std::optional<double> price_offset;
  bool operator==(const HotkeyBinding&) const = default;
};

std::vector<HotkeyBinding> default_hotkeys();

struct Config {
  BrokerConfig broker;
  AccountConfig account;
  CredentialsConfig credentials;
  TuiConfig tui;
  SessionConfig session;
  std::vector<HotkeyBinding> hotkeys = default_hotkeys();
  std::optional<std::string> theme;

  // Reads `path`, or the default location when absent. Moves plain-text credentials
  // found in the file into the credential store (its outcome is not reported).
  static Result<Config> load(const std::optional<std::filesystem::path>& path);

  // Writes this configuration back to `path` (or the default location), keys in
  // declaration order, absent values left out, `username` and `password` never written.
  // The new text goes to a temporary file beside the target, which is flushed and then
  // renamed over it: a failure leaves the old file whole, a symbolic link keeps pointing
  // at the replaced file, and the file's permission bits stay as they were.
  [[nodiscard]] Result<void> write(const std::optional<std::filesystem::path>& path) const;

  bool operator==(const Config&) const = default;
};

// HOME/.config/tollvane/config.toml; fails when HOME is not set or not valid text.
Result<std::filesystem::path> default_config_path();

}  // namespace tollvane
