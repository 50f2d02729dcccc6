#include "config/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace tollvane {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> os_error(int error) {
  return std::unexpected(std::system_category().message(error));
}

// The file that finally receives the data: symbolic links in the last component are
// followed (relative ones against their own directory), as open(2) would follow them.
std::expected<fs::path, std::string> resolve_link_target(fs::path path) {
  constexpr int max_links = 40;  // the kernel's own limit before ELOOP
  for (int hops = 0; hops <= max_links; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;  // a new file, or the missing end of a dangling link
      return os_error(errno);
    }
    if (!S_ISLNK(info.st_mode)) return path;
    std::error_code error;
    fs::path target = fs::read_symlink(path, error);
    if (error) return std::unexpected(error.message());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return os_error(ELOOP);
}

// Opens a fresh file with an unpredictable name next to `target`; O_EXCL guarantees that
// no existing file (or planted link) is reused.
std::expected<std::pair<int, fs::path>, std::string> create_temporary_beside(const fs::path& target,
                                                                             mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return os_error(errno);
    std::string suffix;
    for (unsigned char byte : random) suffix += fmt::format("{:02x}", byte);
    fs::path candidate = target.parent_path() / fmt::format(".{}.tmp-{}", target.filename().string(), suffix);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{fd, candidate};
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Makes the rename itself durable. Failing here changes nothing for the caller: the
// new contents are already in place, only their survival of a power cut is less certain.
void sync_directory(const fs::path& directory) {
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> replace_file_atomically(const fs::path& path, std::string_view contents) {
  auto target = resolve_link_target(path);
  if (!target) return std::unexpected(target.error());

  std::optional<mode_t> kept_mode;
  struct stat info {};
  if (::stat(target->c_str(), &info) == 0) {
    kept_mode = info.st_mode & 07777;
  } else if (errno != ENOENT) {
    return os_error(errno);
  }

  // A new file is created with 0666 so that the kernel applies the umask; an existing
  // file's bits are set explicitly, as the umask must not widen or narrow them.
  auto temporary = create_temporary_beside(*target, kept_mode ? 0600 : 0666);
  if (!temporary) return std::unexpected(temporary.error());
  auto [fd, temporary_path] = *temporary;

  int error = 0;
  if (kept_mode && ::fchmod(fd, *kept_mode) != 0) error = errno;
  if (error == 0) error = write_all(fd, contents);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary_path.c_str(), target->c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary_path.c_str());
    return os_error(error);
  }
  sync_directory(target->parent_path());
  return {};
}

}  // namespace tollvane
