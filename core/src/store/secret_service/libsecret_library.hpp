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
  decltype(&::secret_password_lookup_sync) password_lookup_sync;
  decltype(&::secret_password_store_sync) password_store_sync;
  decltype(&::secret_password_clear_sync) password_clear_sync;
  decltype(&::secret_password_free) password_free;
  decltype(&::g_error_free) error_free;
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
