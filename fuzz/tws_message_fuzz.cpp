// Fuzz target: one TWS message payload as the server could send it, cut into its fields and
// decoded at a server version of the range this client negotiates. The first input byte
// picks the version (187 + byte % 14), the rest is the payload. Nothing here may crash,
// hang or leak, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tws/decode.hpp"
#include "tws/framing.hpp"
#include "tws/protocol_constants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tollvane::tws;
  if (size == 0) return 0;
  constexpr int kVersions = MAX_SERVER_VERSION - MIN_SERVER_VERSION + 1;
  const int server_version = MIN_SERVER_VERSION + data[0] % kVersions;
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  auto fields = split_fields(payload);
  if (!fields) return 0;
  auto decoded = decode_message(*fields, server_version);
  (void)decoded;
  return 0;
}
