#pragma once
// Whole files as bytes, for tests that write a file, run the code under test and read the
// file back.

#include <filesystem>
#include <string>

namespace tollvane::test {

// The file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Replaces the file's content with `text` (created when missing).
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace tollvane::test
