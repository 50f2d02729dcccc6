#include "net/curl_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace tollvane::net {
namespace {

// The name libcurl's ABI has carried since 2006.
constexpr const char* kSoname = "libcurl.so.4";

template <typename Function>
void find(void* library, const char* name, Function& out, std::string& missing) {
  out = reinterpret_cast<Function>(::dlsym(library, name));
  if (out == nullptr && missing.empty()) missing = name;
}

std::expected<const CurlLibrary*, std::string> load() {
  // Never closed: its functions are in use until the process ends.
  void* library = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(
        fmt::format("cannot load {}: {}", kSoname, why != nullptr ? why : "unknown error"));
  }
  static CurlLibrary curl{};
  std::string missing;
  find(library, "curl_global_init", curl.global_init, missing);
  find(library, "curl_easy_init", curl.easy_init, missing);
  find(library, "curl_easy_setopt", curl.easy_setopt, missing);
  find(library, "curl_easy_perform", curl.easy_perform, missing);
  find(library, "curl_easy_getinfo", curl.easy_getinfo, missing);
  find(library, "curl_easy_cleanup", curl.easy_cleanup, missing);
  find(library, "curl_easy_strerror", curl.easy_strerror, missing);
  find(library, "curl_share_init", curl.share_init, missing);
  find(library, "curl_share_setopt", curl.share_setopt, missing);
  find(library, "curl_share_cleanup", curl.share_cleanup, missing);
  find(library, "curl_slist_append", curl.slist_append, missing);
  find(library, "curl_slist_free_all", curl.slist_free_all, missing);
  if (!missing.empty()) return std::unexpected(fmt::format("{} has no function {}", kSoname, missing));
  if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return std::unexpected(fmt::format("{} could not be initialised", kSoname));
  }
  return &curl;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  static const std::expected<const CurlLibrary*, std::string> loaded = load();
  return loaded;
}

}  // namespace tollvane::net
