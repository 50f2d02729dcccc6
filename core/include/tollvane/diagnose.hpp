#pragma once
// Step-by-step health checks of the configuration, the credential store and the way to the
// broker, for the `doctor` command. Each step says whether it passed, what it found, and
// when it failed, what to do about it. The checks never send an order and never put a
// secret into any text.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tollvane/config.hpp"

namespace tollvane {

struct DiagnosticStep {
  std::string name;  // what was checked: "broker address resolves"
  bool ok = false;
  std::string detail;   // what was found: "127.0.0.1", "certificate valid for 89 more days"
  std::string fix;      // when it failed: what to do
  std::string warning;  // passed, but worth attention
};

// Told each broker step as soon as it has been checked.
using StepObserver = std::function<void(const DiagnosticStep&)>;

// The file at `path`: present, readable, valid. Does not move credentials; warns when the
// file still holds a plain login name or password and other users can read it.
DiagnosticStep check_config_file(const std::filesystem::path& path);

// Whether the configured store holds both entries, and which store that is.
DiagnosticStep check_credentials(const Config& config);

// DXtrade: address resolves, TCP connects, TLS verifies (days to the certificate's expiry),
// the start page answers with a CSRF token, the login succeeds, the push channel upgrades.
// The list ends at the first failed step (the later ones depend on it). Each step is also
// handed to `on_step` as soon as it has been checked.
std::vector<DiagnosticStep> diagnose_dxtrade(const Config& config, const StepObserver& on_step = {});

// A trial login at the DXtrade platform with a login name and password not stored yet (the
// `login` command's check): the start page, then the login request, nothing after it.
struct LoginTrial {
  enum class Outcome { Accepted, Refused, Unreachable };
  Outcome outcome = Outcome::Unreachable;
  std::string detail;  // why it was refused or could not be tried; never holds either secret
};
LoginTrial try_dxtrade_login(const Config& config, const std::string& login, const std::string& password);

// Interactive Brokers: the gateway address resolves, TCP connects, the handshake's server
// version lies in 187..200, the managed accounts arrive, and the configured account is one of
// them and is a paper account or live trading is allowed. Ends at the first failed step.
std::vector<DiagnosticStep> diagnose_ibkr(const Config& config, const StepObserver& on_step = {});

// The steps of the configured broker: diagnose_dxtrade's or diagnose_ibkr's.
std::vector<DiagnosticStep> diagnose_broker(const Config& config, const StepObserver& on_step = {});

}  // namespace tollvane
