// The Secret Service (org.freedesktop.secrets on the session bus) through libsecret: the
// desktop keyring standard, kept on disk by the keyring daemon, so entries survive a
// reboot. Items carry the attributes service="tollvane" and username=<entry name>, which
// is also how `secret-tool lookup service tollvane username password` finds them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "store/kernel_keyring.hpp"
#include "store/secret_service/call_deadline.hpp"
#include "store/secret_service/libsecret_library.hpp"
#include "store/stores.hpp"

namespace tollvane {
namespace {

// A bound for each D-Bus call of the availability check (the bus daemon answers these).
constexpr int BUS_CALL_TIMEOUT_MS = 3000;
// A bound for each store operation (search, store, clear) with all its D-Bus calls.
constexpr std::chrono::seconds SECRET_SERVICE_CALL_LIMIT{5};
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

Error no_answer_error() {
  return Error::io(
      fmt::format("the Secret Service did not answer within {} s (is its keyring daemon hanging?)",
                  SECRET_SERVICE_CALL_LIMIT.count()));
}

// `collection` is the last part of the collection's object path ("login").
Error locked_error(std::string_view collection) {
  return Error::io(fmt::format(
      "the Secret Service collection {:?} is locked; unlock it (log in to the desktop session, or open the "
      "keyring in a keyring manager such as Seahorse and unlock it) and run the command again",
      collection));
}

// "login" from /org/freedesktop/secrets/collection/login or from one of its items'
// paths (/org/freedesktop/secrets/collection/login/12).
std::string collection_name(std::string_view object_path) {
  constexpr std::string_view prefix = "/org/freedesktop/secrets/collection/";
  if (!object_path.starts_with(prefix)) return std::string(object_path);
  object_path.remove_prefix(prefix.size());
  return std::string(object_path.substr(0, object_path.find('/')));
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
    auto found = find(name);
    if (!found) return fail(std::move(found.error()));
    if (!*found) {
      return fail(Error::io(fmt::format("No item for {}/{} in the Secret Service", KEYRING_SERVICE, name)));
    }
    return std::move(**found);
  }

  Result<void> write(const std::string& name, const std::string& secret) const override {
    if (unanswered_.load()) return fail(no_answer_error());
    CallDeadline deadline(lib_, SECRET_SERVICE_CALL_LIMIT);
    // A locked collection would ask for its password in a prompt and then refuse the item
    // ("Cannot create an item in a locked collection"): say it is locked instead.
    if (auto locked = default_collection_locked(deadline); !locked) return fail(std::move(locked.error()));
    GError* error = nullptr;
    const std::string label = fmt::format("{} {}", KEYRING_SERVICE, name);
    // Stored as bytes with their length, so a secret is kept whole whatever it holds.
    SecretValue* value = lib_.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    gboolean stored = lib_.password_store_binary_sync(
        tollvane_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, deadline.cancellable(), &error,
        "service", KEYRING_SERVICE, "username", name.c_str(), nullptr);
    lib_.value_unref(value);
    if (auto failed = call_error(deadline, error)) return fail(std::move(*failed));
    if (!stored) return fail(Error::io("the Secret Service did not store the item"));
    return {};
  }

  Result<bool> remove(const std::string& name) const override {
    if (unanswered_.load()) return fail(no_answer_error());
    CallDeadline deadline(lib_, SECRET_SERVICE_CALL_LIMIT);
    GError* error = nullptr;
    gboolean removed = lib_.password_clear_sync(tollvane_schema(), deadline.cancellable(), &error, "service",
                                                KEYRING_SERVICE, "username", name.c_str(), nullptr);
    if (auto failed = call_error(deadline, error)) return fail(std::move(*failed));
    return removed != FALSE;
  }

  Result<bool> contains(const std::string& name) const override {
    auto found = find(name);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return false;
    std::fill((*found)->begin(), (*found)->end(), '\0');
    return true;
  }

  std::string name() const override { return "Secret Service"; }
  bool survives_reboot() const override { return true; }

 private:
  // The secret of entry `name`, nothing when no item has it, or an error: the service did
  // not answer, or only a locked collection holds the item. The search never unlocks (that
  // would open a password prompt), so a locked item is seen as locked, not as missing.
  Result<std::optional<std::string>> find(const std::string& name) const {
    if (unanswered_.load()) return fail(no_answer_error());
    CallDeadline deadline(lib_, SECRET_SERVICE_CALL_LIMIT);
    GHashTable* attributes = lib_.attributes_build(tollvane_schema(), "service", KEYRING_SERVICE, "username",
                                                   name.c_str(), nullptr);
    GError* error = nullptr;
    GList* items = lib_.service_search_sync(
        nullptr, tollvane_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        deadline.cancellable(), &error);
    lib_.hash_table_unref(attributes);
    if (auto failed = call_error(deadline, error)) {
      lib_.list_free_full(items, lib_.object_unref);
      return fail(std::move(*failed));
    }
    std::optional<std::string> secret;
    std::string locked_in;
    for (GList* each = items; each != nullptr; each = each->next) {
      auto* item = static_cast<SecretItem*>(each->data);
      if (lib_.item_get_locked(item)) {
        locked_in = collection_name(lib_.dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(item)));
        continue;
      }
      SecretValue* value = lib_.item_get_secret(item);
      if (value == nullptr || secret) {
        if (value != nullptr) lib_.value_unref(value);
        continue;
      }
      gsize length = 0;
      const gchar* bytes = lib_.value_get(value, &length);
      secret.emplace(bytes, length);
      lib_.value_unref(value);  // libsecret wipes its copy
    }
    lib_.list_free_full(items, lib_.object_unref);
    if (!secret && !locked_in.empty()) return fail(locked_error(locked_in));
    return secret;
  }

  // Whether the collection new items go to is locked (no such collection is not locked:
  // the service creates it).
  Result<void> default_collection_locked(const CallDeadline& deadline) const {
    GError* error = nullptr;
    // The shared service object (the alias lookup does not accept a null one as the others do).
    SecretService* service = lib_.service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &error);
    if (auto failed = call_error(deadline, error)) return fail(std::move(*failed));
    if (service == nullptr) return fail(Error::io("the Secret Service could not be reached"));
    SecretCollection* collection = lib_.collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
    lib_.object_unref(service);
    if (auto failed = call_error(deadline, error)) {
      if (collection != nullptr) lib_.object_unref(collection);
      return fail(std::move(*failed));
    }
    if (collection == nullptr) return {};
    const bool locked = lib_.collection_get_locked(collection);
    std::string name =
        collection_name(lib_.dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(collection)));
    lib_.object_unref(collection);
    if (locked) return fail(locked_error(name));
    return {};
  }

  // The error of a finished call, if it failed: past the limit (remembered, so that later
  // calls fail at once instead of waiting again), a locked collection, or the service's text.
  // A call that ended without an error counts, even when the limit passed as it ended.
  std::optional<Error> call_error(const CallDeadline& deadline, GError* error) const {
    if (error == nullptr) return std::nullopt;
    if (deadline.expired()) {
      lib_.error_free(error);
      unanswered_.store(true);
      return no_answer_error();
    }
    if (error->domain == lib_.error_get_quark() && error->code == SECRET_ERROR_IS_LOCKED) {
      lib_.error_free(error);
      return locked_error(SECRET_COLLECTION_DEFAULT);
    }
    return Error::io(take_error_text(lib_, error));
  }

  const LibsecretLibrary& lib_;
  mutable std::atomic<bool> unanswered_{false};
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
