/*
 * Loads libcurl at run time into one static table of function pointers and initialises it before
 * anyone gets the table. curl_library() keeps the outcome of the single load() in a static, so a
 * failure is kept as well and is not tried again.
 */
#include "net/curl_library.hpp"

#include <fmt/format.h>

#include "loader/shared_library.hpp"

namespace tollvane::net {
namespace {

// The name libcurl's ABI has carried since 2006.
constexpr const char* kSoname = "libcurl.so.4";

Result<const CurlLibrary*> load() {
  // Never closed: its functions are in use until the process ends.
  static CurlLibrary curl{};
  // Each name must match the field beside it: dlsym looks up by name alone and the result is cast
  // to the field's type, so a mismatch would compile. A missing function makes load_table fail, so
  // the code below runs only with a full table.
  auto loaded = loader::load_table(kSoname, curl, [](void* library, std::string& missing) {
    loader::find_function(library, "curl_global_init", curl.global_init, missing);
    loader::find_function(library, "curl_easy_init", curl.easy_init, missing);
    loader::find_function(library, "curl_easy_setopt", curl.easy_setopt, missing);
    loader::find_function(library, "curl_easy_perform", curl.easy_perform, missing);
    loader::find_function(library, "curl_easy_getinfo", curl.easy_getinfo, missing);
    loader::find_function(library, "curl_easy_cleanup", curl.easy_cleanup, missing);
    loader::find_function(library, "curl_easy_strerror", curl.easy_strerror, missing);
    loader::find_function(library, "curl_share_init", curl.share_init, missing);
    loader::find_function(library, "curl_share_setopt", curl.share_setopt, missing);
    loader::find_function(library, "curl_share_cleanup", curl.share_cleanup, missing);
    loader::find_function(library, "curl_slist_append", curl.slist_append, missing);
    loader::find_function(library, "curl_slist_free_all", curl.slist_free_all, missing);
  });
  if (!loaded) return fail(Error::io(std::move(loaded.error())));
  // libcurl wants its global set-up done before other calls; callers get the table only after this
  // succeeds.
  if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return fail(Error::io(fmt::format("{} could not be initialised", kSoname)));
  }
  return &curl;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  static const Result<const CurlLibrary*> loaded = load();
  return loaded;
}

}  // namespace tollvane::net
