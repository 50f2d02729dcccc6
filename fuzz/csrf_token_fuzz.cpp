// Fuzz target: the start page, scanned for its CSRF token.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dxtrade/auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  auto token = tollvane::dxtrade::find_csrf_token(page);
  (void)token;
  return 0;
}
