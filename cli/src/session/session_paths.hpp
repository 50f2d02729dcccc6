#pragma once
// Where the session of a configuration file listens: a Unix socket in a directory only this
// user can enter, named after the configuration file, so each configuration has its own.
//
// The directory is "tollvane" under $XDG_RUNTIME_DIR, or "tollvane-UID" under $TMPDIR (or
// /tmp) when the runtime directory is not set. It is created with mode 0700 and checked
// before every use: a directory, not a link, owned by this user, open to nobody else.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tollvane::cli::session {

struct SessionPaths {
  std::filesystem::path config;     // the configuration file, canonical
  std::filesystem::path directory;  // private to this user
  std::filesystem::path socket;     // session-HASH.sock
  std::filesystem::path lock;       // held by the running session: session-HASH.lock
  std::filesystem::path log;        // a background session's standard error: session-HASH.log
};

// The paths for `config_file` (the default configuration file when absent). With `create`
// the directory is made when missing; without it, a missing directory is an error whose
// text is empty (there can be no session). Every other error is a sentence.
std::expected<SessionPaths, std::string> session_paths(
    const std::optional<std::filesystem::path>& config_file, bool create);

// The directory's check alone: empty when `directory` is private to this user, otherwise
// why it is not.
std::string private_directory_problem(const std::filesystem::path& directory);

}  // namespace tollvane::cli::session
