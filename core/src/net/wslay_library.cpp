#include "net/wslay_library.hpp"

#include "loader/shared_library.hpp"

namespace tollvane::net {
namespace {

constexpr const char* kSoname = "libwslay.so.1";

}  // namespace

Result<const Wslay*> wslay_library() {
  // Loaded once and never closed: its functions are in use until the process ends.
  static Wslay wslay{};
  static const Result<const Wslay*> library = []() -> Result<const Wslay*> {
    auto found = loader::load_table(kSoname, wslay, [](void* opened, std::string& missing) {
#define TOLLVANE_WSLAY_FIND(name) loader::find_function(opened, #name, wslay.name, missing);
      TOLLVANE_WSLAY_FUNCTIONS(TOLLVANE_WSLAY_FIND)
#undef TOLLVANE_WSLAY_FIND
    });
    if (!found) return fail(Error::io(std::move(found.error())));
    return *found;
  }();
  return library;
}

}  // namespace tollvane::net
