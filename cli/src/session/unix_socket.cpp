/*
 * Makes non-blocking, close-on-exec Unix stream sockets for both ends and moves text over
 * descriptors under deadlines. listen_at and connect_to share the address conversion and hand the
 * descriptor over in a UniqueFd, which closes it on an early return. Reads and writes turn the
 * absolute deadline into poll timeouts and look at the clock again after a wait, so retries do not
 * lengthen the total. Unread bytes live in the LineReader, so one reader must serve a descriptor
 * for as long as lines are expected from it.
 */
#include "session/unix_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tollvane::cli::session {
namespace {

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The comparison leaves room for the terminating zero: a path exactly as long as sun_path is
  // refused, not cut short.
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A passed deadline gives 0, so poll returns at once. Longer waits go in slices of at most a
  // minute (180 s left gives 60,000), and the callers loop until the clock reaches the deadline.
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, a second reset or the destructor cannot close a number the system has since
  // given to another file.
  fd_ = -1;
}

std::expected<UniqueFd, std::string> listen_at(const std::filesystem::path& path) {
  auto address = address_of(path);
  if (!address) return std::unexpected(fmt::format("the socket path {} is too long", path.string()));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(fmt::format("cannot make a socket: {}", std::strerror(errno)));
  ::unlink(path.c_str());
  // The socket file is born with mode 0600: the umask applies to bind's file.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  const int bind_errno = errno;
  ::umask(previous);
  if (bound != 0) {
    return std::unexpected(fmt::format("cannot listen at {}: {}", path.string(), std::strerror(bind_errno)));
  }
  // Clients are refused until listen, so the mode is settled before the first connection.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
    return std::unexpected(fmt::format("cannot listen at {}: {}", path.string(), std::strerror(errno)));
  }
  return fd;
}

std::expected<UniqueFd, int> connect_to(const std::filesystem::path& path) {
  auto address = address_of(path);
  if (!address) return std::unexpected(ENAMETOOLONG);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    // errno is copied into the result before fd's destructor closes the socket, so close cannot
    // change it.
    return std::unexpected(errno);
  }
  return fd;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials)) {
    return std::nullopt;
  }
  return credentials.uid;
}

bool peer_is(int fd, uid_t uid) {
  const std::optional<uid_t> peer = peer_uid(fd);
  return peer && *peer == uid;
}

bool peer_is_this_user(int fd) {
  return peer_is(fd, ::geteuid());
}

std::expected<std::string, ReadError> LineReader::read_line(Clock::time_point deadline, int stop_fd) {
  for (;;) {
    // Buffered bytes come first: when two lines arrive in one read, the next call returns the
    // second without polling, even past its deadline.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      if (end > max_line_) return std::unexpected(ReadError::TooLong);
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (buffer_.size() > max_line_) return std::unexpected(ReadError::TooLong);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, milliseconds_until(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError::Failed);
    }
    if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) return std::unexpected(ReadError::Stopped);
    if (ready == 0) {
      if (Clock::now() >= deadline) return std::unexpected(ReadError::Timeout);
      continue;
    }
    // Never more than one byte past the limit is kept, whatever the peer sends.
    char chunk[4096];
    // The buffer holds at most max_line_ bytes here, so room is at least 2 and a read of 0 can
    // only mean the end of input.
    const std::size_t room = std::min(sizeof(chunk), max_line_ + 2 - std::min(buffer_.size(), max_line_ + 1));
    const ssize_t got = ::read(fd_, chunk, room);
    if (got == 0) return std::unexpected(ReadError::Closed);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(errno == ECONNRESET ? ReadError::Closed : ReadError::Failed);
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

bool write_all(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    // send() keeps a closed socket from raising SIGPIPE; a pipe (the start's readiness line)
    // takes write().
    ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == ENOTSOCK) sent = ::write(fd, text.data(), text.size());
    if (sent > 0) {
      text.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The deadline is looked at only when there is no room; text that fits at once is sent even
      // after it.
      if (Clock::now() >= deadline) return false;
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, milliseconds_until(deadline)) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace tollvane::cli::session
