#include "store/kernel_keyring.hpp"

#include <keyutils.h>
#include <string.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tollvane {
namespace {

// Entries live in the user keyring (@u): it outlives the process and the login session,
// whereas a process without a session keyring would get a throw-away one for @s.
constexpr key_serial_t STORE_KEYRING = KEY_SPEC_USER_KEYRING;
constexpr const char* KEY_TYPE = "user";

// The store's own text for a failed call ("Required key not available" for a missing entry).
Error store_error(int error) {
  return Error::io(std::system_category().message(error));
}

std::string key_description(const std::string& name) {
  return std::string(KEYRING_SERVICE) + ":" + name;
}

}  // namespace

Result<KeyringEntry> get_entry(const std::string& name) {
  // Opening touches no secret; it only makes sure the user keyring can be reached.
  if (::keyctl_get_keyring_ID(STORE_KEYRING, 1) < 0) return fail(store_error(errno));
  return KeyringEntry(name);
}

Result<void> KeyringEntry::set_password(const std::string& secret) const {
  // add_key replaces the payload of an existing key with the same description in place.
  key_serial_t key =
      ::add_key(KEY_TYPE, key_description(name_).c_str(), secret.data(), secret.size(), STORE_KEYRING);
  if (key < 0) return fail(store_error(errno));
  return {};
}

Result<std::string> KeyringEntry::get_password() const {
  long key = ::keyctl_search(STORE_KEYRING, KEY_TYPE, key_description(name_).c_str(), 0);
  if (key < 0) return fail(store_error(errno));
  void* payload = nullptr;
  long length = ::keyctl_read_alloc(static_cast<key_serial_t>(key), &payload);
  if (length < 0) return fail(store_error(errno));
  std::string secret(static_cast<const char*>(payload), static_cast<std::size_t>(length));
  // Leave no copy of the secret behind in freed memory.
  ::explicit_bzero(payload, static_cast<std::size_t>(length));
  std::free(payload);
  return secret;
}

Result<bool> KeyringEntry::delete_password() const {
  long key = ::keyctl_search(STORE_KEYRING, KEY_TYPE, key_description(name_).c_str(), 0);
  if (key < 0) {
    if (errno == ENOKEY) return false;
    return fail(store_error(errno));
  }
  if (::keyctl_unlink(static_cast<key_serial_t>(key), STORE_KEYRING) < 0) return fail(store_error(errno));
  return true;
}

}  // namespace tollvane
