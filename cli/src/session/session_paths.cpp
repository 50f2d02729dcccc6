/*
 * Derives the paths of a session's socket, lock and log from its configuration file, so that
 * client and session find each other without exchanging anything. The directory comes from the
 * environment and must pass private_directory_problem; the file names come from a hash of the
 * canonical configuration path. Both sides therefore have to see the same environment and the same
 * file.
 */
#include "session/session_paths.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "tollvane/config.hpp"

namespace tollvane::cli::session {
namespace {

// FNV-1a, 64 bits: a stable name for a path, not a secret.
std::uint64_t name_hash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  // Unsigned, so bytes above 127 are not sign-extended into the upper bits of the hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // A relative value counts as unset: it would name a different place in each working directory.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::filesystem::path session_directory() {
  if (auto runtime = absolute_from_env("XDG_RUNTIME_DIR")) return *runtime / "tollvane";
  // This place may be shared between users, hence the uid in the name: /tmp/tollvane-1000 for uid
  // 1000.
  const std::filesystem::path temp = absolute_from_env("TMPDIR").value_or("/tmp");
  return temp / fmt::format("tollvane-{}", ::geteuid());
}

}  // namespace

std::string private_directory_problem(const std::filesystem::path& directory) {
  struct stat info {};
  // lstat does not follow a link, so a link to a directory fails the S_ISDIR test.
  if (::lstat(directory.c_str(), &info) != 0) {
    return fmt::format("cannot use {}: {}", directory.string(), std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) return fmt::format("{} is not a directory", directory.string());
  if (info.st_uid != ::geteuid()) {
    return fmt::format("{} belongs to uid {}, not to this user", directory.string(), info.st_uid);
  }
  // Mode 0700 leaves 0 here; 0750 leaves 050 and is refused.
  if ((info.st_mode & 077) != 0) {
    return fmt::format("{} is open to other users (mode {:04o}); it must be 0700", directory.string(),
                       info.st_mode & 07777);
  }
  return {};
}

std::expected<SessionPaths, std::string> session_paths(
    const std::optional<std::filesystem::path>& config_file, bool create) {
  SessionPaths paths;
  std::filesystem::path file;
  if (config_file) {
    file = *config_file;
  } else {
    auto fallback = default_config_path();
    if (!fallback) return std::unexpected(fallback.error().to_string());
    file = *fallback;
  }
  std::error_code error;
  // Resolves links and relative parts, so different spellings of one file share a session. The
  // file must exist.
  paths.config = std::filesystem::canonical(file, error);
  if (error) return std::unexpected(fmt::format("cannot resolve {}: {}", file.string(), error.message()));

  paths.directory = session_directory();
  if (create) {
    // An existing entry is fine here; the check below judges it.
    if (::mkdir(paths.directory.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(
          fmt::format("cannot create {}: {}", paths.directory.string(), std::strerror(errno)));
    }
  } else {
    struct stat info {};
    // Other lstat failures go on to the check below, which words them.
    if (::lstat(paths.directory.c_str(), &info) != 0 && errno == ENOENT)
      return std::unexpected(std::string());
  }
  if (std::string problem = private_directory_problem(paths.directory); !problem.empty()) {
    return std::unexpected(problem);
  }
  const std::string stem = fmt::format("session-{:016x}", name_hash(paths.config.string()));
  paths.socket = paths.directory / (stem + ".sock");
  paths.lock = paths.directory / (stem + ".lock");
  paths.log = paths.directory / (stem + ".log");
  // Equal length is refused too, as the terminating null needs a byte: with 108 bytes, 107
  // characters fit.
  if (paths.socket.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(
        fmt::format("the socket path {} is too long for a Unix socket", paths.socket.string()));
  }
  return paths;
}

}  // namespace tollvane::cli::session
