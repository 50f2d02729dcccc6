/*
 * Finds the example configuration on disk and words the hint that points to it. The place relative
 * to the running binary is tried before the built-in documentation directory, and the hint names
 * that directory when neither has the file.
 */
#include "example_config.hpp"

#include <system_error>

#include <fmt/format.h>

namespace tollvane::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExampleName = "config.example.toml";

bool is_file(const fs::path& path) {
  // The error_code overload does not throw; an unreadable path simply counts as no file.
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

std::optional<fs::path> installed_example_config() {
  std::error_code error;
  // On Linux this link names the running executable; if it cannot be read, only the built-in
  // directory is tried.
  const fs::path binary = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path beside = binary.parent_path() / TOLLVANE_DOCDIR_FROM_BINDIR / kExampleName;
    // Folds the `..` steps for display: /opt/t/bin/../share becomes /opt/t/share.
    if (is_file(beside)) return beside.lexically_normal();
  }
  const fs::path configured = fs::path(TOLLVANE_FULL_DOCDIR) / kExampleName;
  if (is_file(configured)) return configured;
  return std::nullopt;
}

std::string example_config_hint() {
  if (auto example = installed_example_config()) {
    return fmt::format("An example configuration to copy and edit: {}\n", example->string());
  }
  return fmt::format(
      "The example configuration, {}, is installed in {} and is at the top of the source tree.\n",
      kExampleName, TOLLVANE_FULL_DOCDIR);
}

}  // namespace tollvane::cli
