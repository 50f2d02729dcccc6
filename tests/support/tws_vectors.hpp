#pragma once
// The TWS wire vectors under tests/data/tws-vectors, and bytes as the vectors spell them.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tollvane::test {

// One vector file, parsed; throws when it cannot be read (the test then fails at once).
inline nlohmann::json load_tws_vectors(const std::string& file_name) {
  const std::filesystem::path path =
      std::filesystem::path(TOLLVANE_SOURCE_DIR) / "tests/data/tws-vectors" / file_name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return nlohmann::json::parse(in);
}

// Lower-case hex, two digits a byte, as the vectors' "..._hex" members hold bytes.
inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

}  // namespace tollvane::test
