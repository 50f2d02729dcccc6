/*
 * Copies whole files through binary streams, so line endings stay unchanged; write_text does not
 * report a failure to its caller.
 */
#include "text_file.hpp"

#include <fstream>
#include <sstream>

namespace tollvane::test {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace tollvane::test
