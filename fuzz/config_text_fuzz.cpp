// Fuzz target: the text of the configuration file, read into Config (the file's I/O is not
// part of it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tollvane::config_detail::parse_config_text(text);
  (void)config;
  return 0;
}
