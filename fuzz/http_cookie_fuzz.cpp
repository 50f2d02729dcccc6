// Fuzz target: the header lines of a response (one "name: value" line per input line, as the
// HTTP client stores them), looked up by name and merged into the session cookie jar, whose
// Cookie header is then written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dxtrade/auth.hpp"
#include "net/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tollvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  net::HttpResponse response;
  response.status = 200;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      response.headers.emplace_back(std::string(line), std::string());
    } else {
      response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
  }
  dxtrade::CookieJar jar;
  jar.merge_from_response(response);
  (void)jar.to_header_string();
  (void)response.header_values("Location");
  (void)response.text();
  return 0;
}
