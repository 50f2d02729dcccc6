// The kernel keyring as a CredentialStore: a thin layer over the KeyringEntry calls.

#include <algorithm>

#include "store/stores.hpp"

#include "store/kernel_keyring.hpp"

namespace tollvane::store {
namespace {

// Keeps no state: each call opens its entry anew through get_entry, so an unreachable keyring
// shows up as that call's error, not when the store is made.
class KernelKeyringStore final : public CredentialStore {
 public:
  Result<std::string> read(const std::string& name) const override {
    auto entry = get_entry(name);
    if (!entry) return fail(std::move(entry.error()));
    return entry->get_password();
  }
  Result<void> write(const std::string& name, const std::string& secret) const override {
    auto entry = get_entry(name);
    if (!entry) return fail(std::move(entry.error()));
    return entry->set_password(secret);
  }
  Result<bool> remove(const std::string& name) const override {
    auto entry = get_entry(name);
    if (!entry) return fail(std::move(entry.error()));
    return entry->delete_password();
  }
  Result<bool> contains(const std::string& name) const override {
    auto entry = get_entry(name);
    if (!entry) return fail(std::move(entry.error()));
    // KeyringEntry has no lookup that leaves the secret unread, so it is read and the copy
    // overwritten before release. A failed read counts as absent, whatever its cause; only a
    // failure to open the entry is returned as an error.
    auto secret = entry->get_password();
    if (secret) {
      std::fill(secret->begin(), secret->end(), '\0');
      return true;
    }
    return false;
  }
  std::string name() const override { return "kernel keyring"; }
  // The user keyring is held in kernel memory.
  bool survives_reboot() const override { return false; }
};

}  // namespace

std::unique_ptr<CredentialStore> make_kernel_keyring_store() {
  return std::make_unique<KernelKeyringStore>();
}

}  // namespace tollvane::store
