// The Secret Service (org.freedesktop.secrets on the session bus) through libsecret: the
// desktop keyring standard, kept on disk by the keyring daemon, so entries survive a
// reboot. Items carry the attributes service="tollvane" and username=<entry name>, which
// is also how `secret-tool lookup service tollvane username password` finds them.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "store/kernel_keyring.hpp"
#include "store/secret_service/libsecret_library.hpp"
#include "store/stores.hpp"

namespace tollvane {
namespace {

// A bound for each D-Bus call of the availability check.
constexpr int BUS_CALL_TIMEOUT_MS = 3000;
constexpr const char* SECRETS_BUS_NAME = "org.freedesktop.secrets";

const SecretSchema* tollvane_schema() {
  // DONT_MATCH_NAME: items stored by other tools (secret-tool) with the same attributes match too.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, {}}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// The GLib error's text (never holds a secret: libsecret reports D-Bus failures), then frees it.
std::string take_error_text(const LibsecretLibrary& lib, GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) lib.error_free(error);
  return text;
}

bool bus_has_name(const LibsecretLibrary& lib, GDBusConnection* bus, const char* method, const char* name) {
  GError* error = nullptr;
  GVariant* reply = lib.dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      std::strcmp(method, "NameHasOwner") == 0 ? lib.variant_new("(s)", name) : nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, BUS_CALL_TIMEOUT_MS, nullptr, &error);
  if (reply == nullptr) {
    if (error != nullptr) lib.error_free(error);
    return false;
  }
  bool found = false;
  if (std::strcmp(method, "NameHasOwner") == 0) {
    gboolean owned = FALSE;
    lib.variant_get(reply, "(b)", &owned);
    found = owned != FALSE;
  } else {
    GVariantIter* names = nullptr;
    lib.variant_get(reply, "(as)", &names);
    const gchar* each = nullptr;
    while (lib.variant_iter_loop(names, "&s", &each)) {
      if (std::strcmp(each, name) == 0) found = true;
    }
    lib.variant_iter_free(names);
  }
  lib.variant_unref(reply);
  return found;
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(const LibsecretLibrary& lib) : lib_(lib) {}

  Result<std::string> read(const std::string& name) const override {
    GError* error = nullptr;
    gchar* secret = lib_.password_lookup_sync(tollvane_schema(), nullptr, &error, "service", KEYRING_SERVICE,
                                              "username", name.c_str(), nullptr);
    if (error != nullptr) return fail(Error::io(take_error_text(lib_, error)));
    if (secret == nullptr) {
      return fail(Error::io(fmt::format("No item for {}/{} in the Secret Service", KEYRING_SERVICE, name)));
    }
    std::string value(secret);
    lib_.password_free(secret);  // wipes the copy before freeing it
    return value;
  }

  Result<void> write(const std::string& name, const std::string& secret) const override {
    GError* error = nullptr;
    const std::string label = fmt::format("{} {}", KEYRING_SERVICE, name);
    gboolean stored = lib_.password_store_sync(tollvane_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                               secret.c_str(), nullptr, &error, "service", KEYRING_SERVICE,
                                               "username", name.c_str(), nullptr);
    if (error != nullptr) return fail(Error::io(take_error_text(lib_, error)));
    if (!stored) return fail(Error::io("the Secret Service did not store the item"));
    return {};
  }

  Result<bool> remove(const std::string& name) const override {
    GError* error = nullptr;
    gboolean removed = lib_.password_clear_sync(tollvane_schema(), nullptr, &error, "service",
                                                KEYRING_SERVICE, "username", name.c_str(), nullptr);
    if (error != nullptr) return fail(Error::io(take_error_text(lib_, error)));
    return removed != FALSE;
  }

  Result<bool> contains(const std::string& name) const override {
    auto secret = read(name);
    if (secret) {
      std::fill(secret->begin(), secret->end(), '\0');
      return true;
    }
    return false;
  }

  std::string name() const override { return "Secret Service"; }
  bool survives_reboot() const override { return true; }

 private:
  const LibsecretLibrary& lib_;
};

}  // namespace

bool secret_service_available() {
  // Without an address GLib would try to autolaunch a bus; a session without one simply
  // has no Secret Service.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return false;
  auto loaded = libsecret_library();
  if (!loaded) return false;
  const LibsecretLibrary& lib = **loaded;
  GError* error = nullptr;
  GDBusConnection* bus = lib.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) lib.error_free(error);
    return false;
  }
  bool available = bus_has_name(lib, bus, "NameHasOwner", SECRETS_BUS_NAME) ||
                   bus_has_name(lib, bus, "ListActivatableNames", SECRETS_BUS_NAME);
  lib.object_unref(bus);
  return available;
}

namespace store {

Result<std::unique_ptr<CredentialStore>> make_secret_service_store() {
  auto lib = libsecret_library();
  if (!lib) return fail(Error::config(fmt::format("no Secret Service: {}", lib.error())));
  if (!secret_service_available()) {
    return fail(
        Error::config("no Secret Service on the session bus (is DBUS_SESSION_BUS_ADDRESS set and a "
                      "keyring daemon such as gnome-keyring installed?)"));
  }
  return std::unique_ptr<CredentialStore>(std::make_unique<SecretServiceStore>(**lib));
}

}  // namespace store
}  // namespace tollvane
