// Fuzz target: the body of the login answer, read the way the login step reads it (any JSON
// value), judged, and written out redacted as the refusal's error text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dxtrade/connect.hpp"
#include "json/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tollvane;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto answer = json::decode_text(body, [](json::Element root) { return json::read_any(root); });
  if (!answer) return 0;
  (void)dxtrade::login_succeeded(*answer);
  (void)dxtrade::login_failure_details(*answer, "trader", "secret");
  return 0;
}
