// Fuzz target: the header lines of an HTTP response as libcurl hands them to the client,
// one call per line (each input line, with its line end), over one or more hops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/header_text.hpp"
#include "net/response_headers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tollvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  net::ResponseHeaderBlock block;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end == std::string_view::npos ? end : end + 1);
    text.remove_prefix(line.size());
    net::read_response_header_line(block, line);
    // What the client relies on: a redirect is a completed block, every stored name and
    // value is trimmed, and a name never holds the colon that ended it.
    if (block.redirects && !block.complete) std::abort();
    for (const auto& [name, value] : block.headers) {
      if (net::trim(name) != name || net::trim(value) != value) std::abort();
      if (name.find(':') != std::string_view::npos) std::abort();
    }
  }
  (void)net::find_header(block.headers, "Location");
  return 0;
}
