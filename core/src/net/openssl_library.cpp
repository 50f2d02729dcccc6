#include "net/openssl_library.hpp"

#include <atomic>

#include "loader/shared_library.hpp"

namespace tollvane::net {
namespace {

// The name of OpenSSL 3's TLS library; it depends on libcrypto.so.3, whose functions the
// look-ups below find through it.
constexpr const char* kSoname = "libssl.so.3";

std::atomic<const OpenSsl*> loaded{nullptr};

}  // namespace

Result<const OpenSsl*> openssl_library() {
  // Loaded once and never closed: its functions are in use until the process ends.
  static OpenSsl openssl{};
  static const Result<const OpenSsl*> library = []() -> Result<const OpenSsl*> {
    auto found = loader::load_table(kSoname, openssl, [](void* opened, std::string& missing) {
#define TOLLVANE_OPENSSL_FIND(name) loader::find_function(opened, #name, openssl.name, missing);
      TOLLVANE_OPENSSL_FUNCTIONS(TOLLVANE_OPENSSL_FIND)
#undef TOLLVANE_OPENSSL_FIND
    });
    if (!found) return fail(Error::io(std::move(found.error())));
    loaded.store(*found, std::memory_order_release);
    return *found;
  }();
  return library;
}

const OpenSsl* loaded_openssl() noexcept {
  return loaded.load(std::memory_order_acquire);
}

}  // namespace tollvane::net
