#include "tollvane/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/atomic_file.hpp"
#include "config/config_reader.hpp"
#include "config/config_writer.hpp"
#include "text/utf8.hpp"
#include "tollvane/credential_store.hpp"
#include "tollvane/log.hpp"

namespace tollvane {
namespace {

namespace fs = std::filesystem;

std::string os_error_text(int error) {
  return std::system_category().message(error);
}

// A configuration file is small; anything larger is not one.
constexpr off_t kMaxConfigBytes = off_t{1} << 20;

// The whole file as bytes; the error is the OS's own text, or why the file is refused.
// Only a regular file (links followed) of at most 1 MiB is read: a FIFO would block the
// read forever and a device such as /dev/zero never ends. The check is made again on the
// opened descriptor, so the file cannot be swapped between the check and the read;
// O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  // A device is not even opened: opening some (a tape, a modem line) acts on them.
  if (struct stat named{};
      ::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
    return std::unexpected("not a regular file");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(os_error_text(error));
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error_text(EISDIR));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected("not a regular file");
  }
  if (info.st_size > kMaxConfigBytes) {
    ::close(fd);
    return std::unexpected(fmt::format("the file is {} bytes, over the limit of 1 MiB", info.st_size));
  }
  std::string contents;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
    // The file may still be growing.
    if (contents.size() > static_cast<std::size_t>(kMaxConfigBytes)) {
      ::close(fd);
      return std::unexpected("the file grew over the limit of 1 MiB while it was read");
    }
  }
  ::close(fd);
  return contents;
}

Result<void> store_credential(const CredentialStore& store, const char* name, const std::string& secret) {
  auto stored = store.write(name, secret);
  if (stored) return {};
  return fail(Error::config(fmt::format("Failed to save {} to keyring: {}", name, stored.error().message)));
}

// Moves plain-text credentials from the file into the credential store, then rewrites the
// file without them. The first failing step ends the move; the file is rewritten only
// after both values are stored, so a failure never loses a credential.
Result<void> migrate_credentials(const Config& config, const fs::path& file, const std::string& username,
                                 const std::string& password) {
  // The same store the login reads from (the configured choice, or the auto rule).
  auto store = open_credential_store(config.credentials.store);
  if (!store) {
    return fail(Error::config(fmt::format("Failed to save username to keyring: {}", store.error().message)));
  }
  if (auto stored = store_credential(**store, CREDENTIAL_USERNAME, username); !stored) return stored;
  if (auto stored = store_credential(**store, CREDENTIAL_PASSWORD, password); !stored) return stored;
  return config.write(file);
}

}  // namespace

std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

Result<fs::path> default_config_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return fail(Error::config("Cannot determine home directory"));
  return fs::path(home) / ".config" / "tollvane" / "config.toml";
}

namespace {
Result<fs::path> path_or_default(const std::optional<fs::path>& path) {
  if (path) return *path;
  return default_config_path();
}
}  // namespace

Result<Config> Config::load(const std::optional<fs::path>& path) {
  auto chosen = path_or_default(path);
  if (!chosen) return fail(chosen.error());
  const fs::path file = std::move(*chosen);
  const std::string shown = file.string();

  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return fail(Error::config(
        fmt::format("Config file not found: {}. Copy config.example.toml to {}", shown, shown)));
  }

  auto text = read_file(file);
  if (!text) return fail(Error::config(fmt::format("Failed to read {}: {}", shown, text.error())));
  if (!is_valid_utf8(*text)) {
    return fail(Error::config(fmt::format("Failed to read {}: stream did not contain valid UTF-8", shown)));
  }

  auto parsed = config_detail::parse_config_text(*text);
  if (!parsed) return fail(Error::config(fmt::format("Failed to parse {}: {}", shown, parsed.error())));
  Config config = std::move(*parsed);
  // A mistyped key leaves the value it was meant for at its default: loading goes on, but
  // each one is named once.
  for (const std::string& unknown : config_detail::unknown_keys(*text)) {
    log::line("[config] WARNING: {}: {}\n", shown, unknown);
  }

  // The credentials never leave this function through the record, whatever happens next.
  std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
  if (username && password && !username->empty() && !password->empty()) {
    // Loading goes on whatever happens, and the values are offered again on the next
    // load if they are still in the file; but a failure is said, once, as the password
    // then stays readable in the file. The reason is the store's or the file system's
    // text, which never holds a credential.
    if (auto migrated = migrate_credentials(config, file, *username, *password); !migrated) {
      log::line(
          "[config] WARNING: could not move the login name and password out of {}: {}; "
          "they remain in plain text in that file\n",
          shown, migrated.error().message);
    }
  }
  return config;
}

Result<void> Config::write(const std::optional<fs::path>& path) const {
  // The given path is used whatever bytes it holds: falling back to the default location
  // for a name that is not valid text would overwrite a different configuration file.
  auto chosen = path_or_default(path);
  if (!chosen) return fail(chosen.error());
  const fs::path file = std::move(*chosen);

  if (fs::path directory = file.parent_path(); !directory.empty()) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
      return fail(Error::config(
          fmt::format("Failed to create config directory {}: {}", directory.string(), error.message())));
    }
  }

  auto text = config_detail::config_to_toml(*this);
  if (!text) return fail(Error::config(fmt::format("Failed to serialize config: {}", text.error())));

  if (auto written = replace_file_atomically(file, *text); !written) {
    return fail(Error::config(fmt::format("Failed to write {}: {}", file.string(), written.error())));
  }
  return {};
}

}  // namespace tollvane
