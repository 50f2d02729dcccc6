// The configuration and credential steps of the health check. The file is read as it is,
// without moving plain credentials, so the check can tell when the file still holds them.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config_reader.hpp"
#include "diagnose/credential_check.hpp"
#include "diagnose/network_steps.hpp"
#include "tollvane/credential_store.hpp"

namespace tollvane {

// Checks run from coarse to fine (exists, readable, parses, no unknown keys) and the first failure
// returns, so the step names one problem. The warning about plain credentials is added only to a
// step that passed.
DiagnosticStep check_config_file(const std::filesystem::path& path) {
  using namespace diagnose;
  const char* name = "config file found and valid";
  const std::string shown = path.string();
  struct stat info {};
  // Runs before the open so that a missing file and an unreadable one get different advice; `info`
  // also supplies the permission bits tested further down.
  if (::stat(path.c_str(), &info) != 0) {
    return failed(name, fmt::format("{} not found", shown),
                  fmt::format("copy config.example.toml to {} and set [broker] base_url", shown));
  }
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  // Tests `file`, not `text`: inserting an empty file sets the fail bit on `text`, and testing
  // that would report an empty file as unreadable.
  if (!file) return failed(name, fmt::format("{} cannot be read", shown), "check the file's permissions");
  auto parsed = config_detail::parse_config_text(text.str());
  if (!parsed)
    return failed(name, fmt::format("{}: {}", shown, parsed.error()), "correct the line named above");
  // Must follow the parse check, since `unknown_keys` returns an empty list for text that is not
  // TOML.
  if (const auto unknown = config_detail::unknown_keys(text.str()); !unknown.empty()) {
    // The file loads, but a value the user meant to set is not in effect.
    return failed(name, fmt::format("{}: {}", shown, fmt::join(unknown, "; ")),
                  "correct or remove the keys named above (they are ignored)");
  }
  DiagnosticStep step = passed(name, shown);
  const bool holds_secrets = parsed->broker.username.has_value() || parsed->broker.password.has_value();
  // Read permission for group or others is enough: mode 0640 gives this warning, while 0600 falls
  // to the milder one below.
  if (holds_secrets && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    step.warning = fmt::format(
        "the file holds a plain login name or password and other users can read it: run `chmod 600 {}` "
        "and `tollvane-cli login`, then remove both keys",
        shown);
  } else if (holds_secrets) {
    step.warning =
        "the file holds a plain login name or password; the next run moves them to the credential store";
  }
  return step;
}

namespace diagnose {

// Stops at the first entry that is absent or gives an error and returns that result as it is. With
// no login name stored, the answer is false without asking for the password; true needs both.
Result<bool> credentials_present(const CredentialStore& store) {
  for (const char* entry : {CREDENTIAL_USERNAME, CREDENTIAL_PASSWORD}) {
    auto present = store.contains(entry);
    if (!present || !*present) return present;
  }
  return true;
}

}  // namespace diagnose

DiagnosticStep check_credentials(const Config& config) {
  using namespace diagnose;
  const char* name = "credentials present";
  // Returns before a store is opened, so a broken credential store cannot fail this step for Ibkr.
  if (config.broker.broker_type == BrokerType::Ibkr) {
    return passed(name, "not needed: TWS / IB Gateway holds the login");
  }
  auto store = open_credential_store(config.credentials.store);
  if (!store) return failed(name, store.error().message, "set [credentials] store = \"auto\" or \"kernel\"");
  const std::string where = fmt::format(
      "{} ({})", (*store)->name(), (*store)->survives_reboot() ? "kept across reboots" : "lost at reboot");
  auto present = credentials_present(**store);
  // The error case must be ruled out before `*present` is read; false then means the store did
  // answer, so advising a new login is sound.
  if (!present) return failed(name, present.error().message, STORE_UNREADABLE_FIX);
  if (*present) return passed(name, "in the " + where);
  return failed(name, "no login name and password in the " + where, "run `tollvane-cli login` to store them");
}

}  // namespace tollvane
