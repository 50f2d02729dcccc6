/*
 * Opens TCP connections to a gateway and moves bytes over them with blocking calls, turning
 * failures into Result errors. An address string is first split by parse_host_port; connect passes
 * the parts to net::tcp_connect and wraps the descriptor it gets back in a Socket, which owns it
 * from then on. Sending, receiving and polling all resume after a signal. Those methods are const
 * and share nothing but the descriptor number.
 */
#include "tws/socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "net/tcp_connect.hpp"
#include "tws/errors.hpp"

namespace tollvane::tws {
namespace {

// How long a send may wait for a gateway that has stopped reading.
constexpr std::chrono::seconds kSendLimit{10};

std::string os_error(int code) {
  return std::strerror(code);
}

int poll_one(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is worked out again on each pass, so a signal does not restart the full wait.
    // It is clamped at 0 because poll takes a negative timeout as "wait for ever".
    const int result = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace

Result<HostPort> parse_host_port(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    // The bracket must be followed directly by a colon. For "[::1]:4002" close is 4, so the host
    // is the 3 characters from index 1 and the port starts at index 6.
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
  // The whole port text must be digits: "4002x" stops before the end and is refused, as is an
  // empty port. Parsing into an unsigned lets 70000 reach the range check; the cast to 16 bits
  // below would otherwise turn it into 4464.
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return fail(Error::config(fmt::format("gateway address {:?} is not of the form host:port", address)));
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Assignment closes the descriptor held so far, so no other thread may still be using this
    // socket when it is assigned over.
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
  net::TcpConnectOptions options;
  options.timeout = timeout;
  options.limit = net::TcpConnectOptions::TimeLimit::PerAddress;
  // A gateway that stops reading must not block a sender for ever.
  options.send_timeout = kSendLimit;
  auto fd = net::tcp_connect(target.host, target.port, options);
  if (fd) return Socket(*fd);
  using Kind = net::TcpConnectFailure::Kind;
  const net::TcpConnectFailure& failure = fd.error();
  if (failure.kind == Kind::Unresolved) {
    return fail(connect_error(fmt::format("cannot resolve {}: {}", target.host, failure.detail)));
  }
  std::string reason = failure.detail;
  if (failure.kind == Kind::TimedOut) reason = fmt::format("no answer within {} ms", timeout.count());
  if (failure.kind == Kind::NoAddress) reason = "no address";
  return fail(
      connect_error(fmt::format("cannot connect to {} port {}: {}", target.host, target.port, reason)));
}

Result<void> Socket::send_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // On a blocking socket with a send time limit, running out of time shows up as EAGAIN.
      // Earlier passes may already have sent part of the bytes, and the caller is not told how
      // many.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return fail(connect_error(
            fmt::format("cannot send to the gateway: it has stopped reading for {} s", kSendLimit.count())));
      }
      return fail(connect_error(fmt::format("cannot send to the gateway: {}", os_error(errno))));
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
    return fail(connect_error(os_error(errno)));
  }
}

Result<bool> Socket::wait_readable(std::chrono::milliseconds timeout) const {
  const int ready = poll_one(fd_, POLLIN, timeout);
  if (ready < 0) return fail(connect_error(os_error(errno)));
  return ready > 0;
}

void Socket::shutdown() const {
  // Leaves fd_ set and the descriptor open; closing it stays with the destructor or a move
  // assignment.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tollvane::tws
