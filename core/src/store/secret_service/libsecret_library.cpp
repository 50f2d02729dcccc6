#include "store/secret_service/libsecret_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace tollvane {
namespace {

constexpr const char* kSoname = "libsecret-1.so.0";

template <typename Function>
void find(void* library, const char* name, Function& out, std::string& missing) {
  // The GLib functions come from libsecret's own dependencies, which this handle searches too.
  out = reinterpret_cast<Function>(::dlsym(library, name));
  if (out == nullptr && missing.empty()) missing = name;
}

std::expected<const LibsecretLibrary*, std::string> load() {
  // Never closed: GLib keeps threads and type registrations that must not lose their code.
  void* library = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(
        fmt::format("cannot load {}: {}", kSoname, why != nullptr ? why : "unknown error"));
  }
  static LibsecretLibrary secret{};
  std::string missing;
  find(library, "secret_password_lookup_sync", secret.password_lookup_sync, missing);
  find(library, "secret_password_store_sync", secret.password_store_sync, missing);
  find(library, "secret_password_clear_sync", secret.password_clear_sync, missing);
  find(library, "secret_password_free", secret.password_free, missing);
  find(library, "g_error_free", secret.error_free, missing);
  find(library, "g_bus_get_sync", secret.bus_get_sync, missing);
  find(library, "g_dbus_connection_call_sync", secret.dbus_connection_call_sync, missing);
  find(library, "g_object_unref", secret.object_unref, missing);
  find(library, "g_variant_new", secret.variant_new, missing);
  find(library, "g_variant_get", secret.variant_get, missing);
  find(library, "g_variant_unref", secret.variant_unref, missing);
  find(library, "g_variant_iter_loop", secret.variant_iter_loop, missing);
  find(library, "g_variant_iter_free", secret.variant_iter_free, missing);
  if (!missing.empty()) return std::unexpected(fmt::format("{} has no function {}", kSoname, missing));
  return &secret;
}

}  // namespace

std::expected<const LibsecretLibrary*, std::string> libsecret_library() {
  static const std::expected<const LibsecretLibrary*, std::string> loaded = load();
  return loaded;
}

}  // namespace tollvane
