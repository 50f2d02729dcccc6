// Fuzz target: the body of the symbol-search reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dxtrade/instruments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto suggestions = tollvane::dxtrade::decode_suggest_reply(body);
  (void)suggestions;
  return 0;
}
