#pragma once
// The credential store: the two entries "username" and "password" under the service
// "tollvane", kept either in the desktop's Secret Service (survives a reboot) or in the
// kernel's user keyring (lost at reboot and at the end of the user's last session).
// Secrets pass through these calls only; no error text ever carries one.

#include <memory>
#include <string>

#include "tollvane/config.hpp"
#include "tollvane/error.hpp"

namespace tollvane {

inline constexpr const char* CREDENTIAL_USERNAME = "username";
inline constexpr const char* CREDENTIAL_PASSWORD = "password";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret of entry `name`; the error text is the store's own (also for a missing entry).
  [[nodiscard]] virtual Result<std::string> read(const std::string& name) const = 0;
  // Stores (or replaces) the secret of entry `name`.
  [[nodiscard]] virtual Result<void> write(const std::string& name, const std::string& secret) const = 0;
  // Removes entry `name`: true when one was removed, false when there was none.
  [[nodiscard]] virtual Result<bool> remove(const std::string& name) const = 0;
  // Whether entry `name` holds a secret, without reading it out. False only when the store
  // answered that it has none; a store that cannot tell (it did not answer, or the entry
  // sits in a locked collection) is an error, since the entry may well be there.
  [[nodiscard]] virtual Result<bool> contains(const std::string& name) const = 0;

  // "Secret Service" or "kernel keyring", for messages.
  [[nodiscard]] virtual std::string name() const = 0;
  [[nodiscard]] virtual bool survives_reboot() const = 0;
};

// True when DBUS_SESSION_BUS_ADDRESS names a session bus on which a Secret Service runs
// or can be started (each D-Bus call is bounded to a few seconds).
bool secret_service_available();

// The store that `choice` names; Auto applies the rule above (Secret Service when
// available, else the kernel keyring). Forcing an unavailable store is an error.
Result<std::unique_ptr<CredentialStore>> open_credential_store(CredentialStoreChoice choice);

}  // namespace tollvane
