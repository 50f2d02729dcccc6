#pragma once
// Credential store entries under the service "tollvane", kept in the kernel's
// key-retention service (the user keyring). The secrets never reach any output.

#include <string>

#include "tollvane/error.hpp"

namespace tollvane {

inline constexpr const char* KEYRING_SERVICE = "tollvane";

class KeyringEntry {
 public:
  // The entry's user name ("username" or "password"), not a secret itself.
  [[nodiscard]] const std::string& name() const { return name_; }

  // Stores the secret; the error text is the store's own.
  [[nodiscard]] Result<void> set_password(const std::string& secret) const;
  // Reads the secret; the error text is the store's own (also for a missing entry).
  [[nodiscard]] Result<std::string> get_password() const;
  // Removes the entry: true when one was removed, false when there was none.
  [[nodiscard]] Result<bool> delete_password() const;

 private:
  friend Result<KeyringEntry> get_entry(const std::string& name);
  explicit KeyringEntry(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Opens the entry (service "tollvane", user `name`); does not touch the secret.
Result<KeyringEntry> get_entry(const std::string& name);

}  // namespace tollvane
