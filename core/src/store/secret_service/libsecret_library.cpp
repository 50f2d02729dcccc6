/*
 * Fills a table of function pointers from libsecret at run time, so the program can start on a
 * machine without the library. The first call of libsecret_library runs load, which hands the
 * table to the loader together with a callback that looks up each function by name. The outcome,
 * table or error text, is then kept for the life of the process, and callers reach libsecret and
 * GLib through the table's pointers.
 */
#include "store/secret_service/libsecret_library.hpp"

#include "loader/shared_library.hpp"

namespace tollvane {
namespace {

// The versioned name is the one run-time packages install; the plain .so link usually comes only
// with development packages.
constexpr const char* kSoname = "libsecret-1.so.0";

std::expected<const LibsecretLibrary*, std::string> load() {
  // Never closed: GLib keeps threads and type registrations that must not lose their code.
  static LibsecretLibrary secret{};
  // The callback can use the table without capturing it because it is static. Each member of
  // LibsecretLibrary needs its line here: one without a lookup would stay null and crash when
  // called.
  return loader::load_table(kSoname, secret, [](void* library, std::string& missing) {
    loader::find_function(library, "secret_attributes_build", secret.attributes_build, missing);
    loader::find_function(library, "secret_service_search_sync", secret.service_search_sync, missing);
    loader::find_function(library, "secret_item_get_locked", secret.item_get_locked, missing);
    loader::find_function(library, "secret_item_get_secret", secret.item_get_secret, missing);
    loader::find_function(library, "secret_service_get_sync", secret.service_get_sync, missing);
    loader::find_function(library, "secret_collection_for_alias_sync", secret.collection_for_alias_sync,
                          missing);
    loader::find_function(library, "secret_collection_get_locked", secret.collection_get_locked, missing);
    loader::find_function(library, "secret_value_new", secret.value_new, missing);
    loader::find_function(library, "secret_value_get", secret.value_get, missing);
    loader::find_function(library, "secret_value_unref", secret.value_unref, missing);
    loader::find_function(library, "secret_password_store_binary_sync", secret.password_store_binary_sync,
                          missing);
    loader::find_function(library, "secret_password_clear_sync", secret.password_clear_sync, missing);
    loader::find_function(library, "secret_error_get_quark", secret.error_get_quark, missing);
    // The g_ functions belong to the GLib libraries that libsecret depends on, and are looked up
    // through the same handle.
    loader::find_function(library, "g_error_free", secret.error_free, missing);
    loader::find_function(library, "g_cancellable_new", secret.cancellable_new, missing);
    loader::find_function(library, "g_cancellable_cancel", secret.cancellable_cancel, missing);
    loader::find_function(library, "g_hash_table_unref", secret.hash_table_unref, missing);
    loader::find_function(library, "g_list_free_full", secret.list_free_full, missing);
    loader::find_function(library, "g_dbus_proxy_get_object_path", secret.dbus_proxy_get_object_path,
                          missing);
    loader::find_function(library, "g_bus_get_sync", secret.bus_get_sync, missing);
    loader::find_function(library, "g_dbus_connection_call_sync", secret.dbus_connection_call_sync, missing);
    loader::find_function(library, "g_object_unref", secret.object_unref, missing);
    loader::find_function(library, "g_variant_new", secret.variant_new, missing);
    loader::find_function(library, "g_variant_get", secret.variant_get, missing);
    loader::find_function(library, "g_variant_unref", secret.variant_unref, missing);
    loader::find_function(library, "g_variant_iter_loop", secret.variant_iter_loop, missing);
    loader::find_function(library, "g_variant_iter_free", secret.variant_iter_free, missing);
  });
}

}  // namespace

std::expected<const LibsecretLibrary*, std::string> libsecret_library() {
  // Initialising a local static is thread-safe, so load runs once even when first calls coincide.
  // A failure is kept as well: a library installed later is found only after a restart.
  static const std::expected<const LibsecretLibrary*, std::string> loaded = load();
  return loaded;
}

}  // namespace tollvane
