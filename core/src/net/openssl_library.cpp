#include "net/openssl_library.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "loader/shared_library.hpp"

namespace tollvane::net {
namespace {

// The name of OpenSSL 3's TLS library; it depends on libcrypto.so.3, whose functions the
// look-ups below find through it.
constexpr const char* kSoname = "libssl.so.3";

std::atomic<const OpenSsl*> loaded{nullptr};

std::expected<const OpenSsl*, std::string> load() {
  // Never closed: its functions are in use until the process ends.
  auto opened = loader::open_library(kSoname);
  if (!opened) return std::unexpected(std::move(opened.error()));
  static OpenSsl openssl{};
  std::string missing;
#define TOLLVANE_OPENSSL_FIND(name) loader::find_function(*opened, #name, openssl.name, missing);
  TOLLVANE_OPENSSL_FUNCTIONS(TOLLVANE_OPENSSL_FIND)
#undef TOLLVANE_OPENSSL_FIND
  if (!missing.empty()) return std::unexpected(fmt::format("{} has no function {}", kSoname, missing));
  loaded.store(&openssl, std::memory_order_release);
  return &openssl;
}

}  // namespace

std::expected<const OpenSsl*, std::string> openssl_library() {
  static const std::expected<const OpenSsl*, std::string> library = load();
  return library;
}

const OpenSsl* loaded_openssl() noexcept {
  return loaded.load(std::memory_order_acquire);
}

}  // namespace tollvane::net
