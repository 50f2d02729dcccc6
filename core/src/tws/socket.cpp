#include "tws/socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace tollvane::tws {
namespace {

std::string os_error(int code) {
  return std::strerror(code);
}

int poll_one(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int result = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (result >= 0 || errno != EINTR) return result;
  }
}

// One attempt at one resolved address: the descriptor, or the error text.
std::expected<int, std::string> connect_one(const addrinfo& address, std::chrono::milliseconds timeout) {
  const int fd =
      ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error(code));
    }
    const int ready = poll_one(fd, POLLOUT, timeout);
    if (ready <= 0) {
      const int code = errno;
      ::close(fd);
      if (ready == 0) return std::unexpected(fmt::format("no answer within {} ms", timeout.count()));
      return std::unexpected(os_error(code));
    }
    int code = 0;
    socklen_t length = sizeof code;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length);
    if (code != 0) {
      ::close(fd);
      return std::unexpected(os_error(code));
    }
  }
  // Back to blocking: the reader thread blocks in receive and is woken by shutdown.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // requests are small and latency-bound
  // A gateway that stops reading must not block a sender for ever.
  timeval send_limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  return fd;
}

}  // namespace

Result<HostPort> parse_host_port(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return fail(Error::config(fmt::format("gateway address {:?} is not of the form [host]:port", address)));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return fail(
          Error::config(fmt::format("gateway address {:?} lacks a port (expected host:port)", address)));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return fail(Error::config(fmt::format("gateway address {:?} is not of the form host:port", address)));
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Socket> Socket::connect(const HostPort& target, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  const int status = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    return fail(Error::config(fmt::format("cannot resolve {}: {}", target.host, ::gai_strerror(status))));
  }
  std::string last_error = "no address";
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    auto fd = connect_one(*address, timeout);
    if (fd) {
      ::freeaddrinfo(found);
      return Socket(*fd);
    }
    last_error = fd.error();
  }
  ::freeaddrinfo(found);
  return fail(
      Error::config(fmt::format("cannot connect to {} port {}: {}", target.host, target.port, last_error)));
}

Result<void> Socket::send_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return fail(Error::config("cannot send to the gateway: it has stopped reading for 10 s"));
      }
      return fail(Error::config(fmt::format("cannot send to the gateway: {}", os_error(errno))));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<std::size_t> Socket::receive(char* buffer, std::size_t size) const {
  while (true) {
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return fail(Error::config(os_error(errno)));
  }
}

Result<bool> Socket::wait_readable(std::chrono::milliseconds timeout) const {
  const int ready = poll_one(fd_, POLLIN, timeout);
  if (ready < 0) return fail(Error::config(os_error(errno)));
  return ready > 0;
}

void Socket::shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tollvane::tws
