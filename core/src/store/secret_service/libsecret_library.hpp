#pragma once
// libsecret (with the GLib libraries under it), loaded when the Secret Service is first
// asked for rather than when the program starts: a dozen libraries that only the
// credential store uses, and whose loading would otherwise slow every command.

#include <libsecret/secret.h>

#include <expected>
#include <string>

namespace tollvane {

// The libsecret and GLib functions the Secret Service store calls.
struct LibsecretLibrary {
  decltype(&::secret_attributes_build) attributes_build;
  decltype(&::secret_service_search_sync) service_search_sync;
  decltype(&::secret_item_get_locked) item_get_locked;
  decltype(&::secret_item_get_secret) item_get_secret;
  decltype(&::secret_service_get_sync) service_get_sync;
  decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync;
  decltype(&::secret_collection_get_locked) collection_get_locked;
  decltype(&::secret_value_new) value_new;
  decltype(&::secret_value_get) value_get;
  decltype(&::secret_value_unref) value_unref;
  decltype(&::secret_password_store_binary_sync) password_store_binary_sync;
  decltype(&::secret_password_clear_sync) password_clear_sync;
  decltype(&::secret_error_get_quark) error_get_quark;
  decltype(&::g_error_free) error_free;
  decltype(&::g_cancellable_new) cancellable_new;
  decltype(&::g_cancellable_cancel) cancellable_cancel;
  decltype(&::g_hash_table_unref) hash_table_unref;
  decltype(&::g_list_free_full) list_free_full;
  decltype(&::g_dbus_proxy_get_object_path) dbus_proxy_get_object_path;
  decltype(&::g_bus_get_sync) bus_get_sync;
  decltype(&::g_dbus_connection_call_sync) dbus_connection_call_sync;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_variant_new) variant_new;
  decltype(&::g_variant_get) variant_get;
  decltype(&::g_variant_unref) variant_unref;
  decltype(&::g_variant_iter_loop) variant_iter_loop;
  decltype(&::g_variant_iter_free) variant_iter_free;
};

// The library, loaded on the first call (from any thread, once); later calls give the same
// answer. An error names the library and what the loader said.
std::expected<const LibsecretLibrary*, std::string> libsecret_library();

}  // namespace tollvane
