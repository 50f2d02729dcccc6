#include "net/wslay_library.hpp"

#include <utility>

#include <fmt/format.h>

#include "loader/shared_library.hpp"

namespace tollvane::net {
namespace {

constexpr const char* kSoname = "libwslay.so.1";

std::expected<const Wslay*, std::string> load() {
  // Never closed: its functions are in use until the process ends.
  auto opened = loader::open_library(kSoname);
  if (!opened) return std::unexpected(std::move(opened.error()));
  static Wslay wslay{};
  std::string missing;
#define TOLLVANE_WSLAY_FIND(name) loader::find_function(*opened, #name, wslay.name, missing);
  TOLLVANE_WSLAY_FUNCTIONS(TOLLVANE_WSLAY_FIND)
#undef TOLLVANE_WSLAY_FIND
  if (!missing.empty()) return std::unexpected(fmt::format("{} has no function {}", kSoname, missing));
  return &wslay;
}

}  // namespace

std::expected<const Wslay*, std::string> wslay_library() {
  static const std::expected<const Wslay*, std::string> library = load();
  return library;
}

}  // namespace tollvane::net
