#include "net/wslay_library.hpp"

#include "loader/shared_library.hpp"

namespace tollvane::net {
namespace {

constexpr const char* kSoname = "libwslay.so.1";

}  // namespace

std::expected<const Wslay*, std::string> wslay_library() {
  // Loaded once and never closed: its functions are in use until the process ends.
  static Wslay wslay{};
  static const std::expected<const Wslay*, std::string> library =
      loader::load_table(kSoname, wslay, [](void* opened, std::string& missing) {
#define TOLLVANE_WSLAY_FIND(name) loader::find_function(opened, #name, wslay.name, missing);
        TOLLVANE_WSLAY_FUNCTIONS(TOLLVANE_WSLAY_FIND)
#undef TOLLVANE_WSLAY_FIND
      });
  return library;
}

}  // namespace tollvane::net
