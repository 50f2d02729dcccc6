/*
 * Turns a host and port, or addresses looked up earlier, into a connected, blocking TCP socket.
 * Both tcp_connect overloads hand a list of raw sockaddr bytes to connect_any, which walks it in
 * order and lets connect_one open a non-blocking socket and wait for the outcome with poll. Time
 * is measured on a steady clock, so a change of the wall clock cannot stretch or shorten a limit.
 * A descriptor whose attempt fails is closed here, and the one returned belongs to the caller.
 */
#include "net/tcp_connect.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tollvane::net {
namespace {

using Clock = std::chrono::steady_clock;
using Failure = TcpConnectFailure;

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// Never returns less than 1 ms, even past the deadline: poll takes a negative timeout as "wait for
// ever", and a zero would not wait at all.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// One attempt at one resolved address, finished by `deadline`: the descriptor, still
// non-blocking, or why it failed.
std::expected<int, Failure> connect_one(const SocketAddress& bytes, Clock::time_point deadline) {
  // The bytes must hold a complete sockaddr, because the address family is read out of them to
  // choose the kind of socket.
  const auto* address = reinterpret_cast<const sockaddr*>(bytes.data());
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(Failure{Failure::Kind::Failed, std::strerror(errno)});
  if (::connect(fd, address, static_cast<socklen_t>(bytes.size())) == 0) return fd;
  int code = errno;
  // EINPROGRESS is the normal answer of a non-blocking connect that is still under way; another
  // code fails the attempt at once.
  if (code == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      // The remaining time is worked out again after each EINTR, so repeated signals do not
      // restart the full wait.
      ready = ::poll(&waiting, 1, static_cast<int>(remaining(deadline).count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      ::close(fd);
      return std::unexpected(Failure{Failure::Kind::TimedOut, {}});
    }
    code = errno;
    if (ready > 0) {
      // Writable only means that the connect has ended, so SO_ERROR tells success (0) from a
      // failure such as ECONNREFUSED.
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
      if (error != 0) code = error;
    }
  }
  ::close(fd);
  return std::unexpected(Failure{Failure::Kind::Failed, std::strerror(code)});
}

std::unexpected<Failure> failed_since(Clock::time_point started, Failure failure) {
  // Elapsed time is stamped here because connect_one does not know when the whole attempt began.
  failure.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return std::unexpected(std::move(failure));
}

// Each address in turn until one answers; `started` is when the whole attempt began.
std::expected<int, Failure> connect_any(const std::vector<SocketAddress>& addresses,
                                        const TcpConnectOptions& options, Clock::time_point started) {
  const bool whole = options.limit == TcpConnectOptions::TimeLimit::Whole;
  const auto whole_deadline = started + options.timeout;
  // Stays NoAddress when the list is empty; otherwise each failure replaces the one before.
  Failure last{Failure::Kind::NoAddress, {}};
  for (const SocketAddress& address : addresses) {
    // With a 10 s timeout and a first address that uses it up, Whole stops there, while PerAddress
    // gives the second address a fresh 10 s.
    auto fd = connect_one(address, whole ? whole_deadline : Clock::now() + options.timeout);
    if (!fd) {
      last = std::move(fd.error());
      // Under one limit for all, the time is spent for every further address too.
      if (whole && last.kind == Failure::Kind::TimedOut) break;
      continue;
    }
    // Blocking from now on: readers block in receive and are woken by a shutdown.
    ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
    const int on = 1;
    // Messages are small and latency matters more than packing.
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (options.send_timeout) set_socket_timeout(*fd, SocketTimeout::Send, options.send_timeout);
    return *fd;
  }
  return failed_since(started, std::move(last));
}

}  // namespace

std::expected<int, TcpConnectFailure> tcp_connect(const std::vector<SocketAddress>& addresses,
                                                  const TcpConnectOptions& options) {
  return connect_any(addresses, options, Clock::now());
}

std::expected<int, TcpConnectFailure> tcp_connect(const std::string& host, std::uint16_t port,
                                                  const TcpConnectOptions& options) {
  // Taken before the lookup, so under Whole a lookup of 4 s leaves 26 s of a 30 s timeout for
  // connecting.
  const auto started = Clock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (options.numeric_host ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); status != 0) {
    return failed_since(started, Failure{Failure::Kind::Unresolved, ::gai_strerror(status)});
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> found_list(found);
  std::vector<SocketAddress> addresses;
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(each->ai_addr);
    addresses.emplace_back(bytes, bytes + each->ai_addrlen);
  }
  return connect_any(addresses, options, started);
}

bool set_socket_timeout(int fd, SocketTimeout which, std::optional<std::chrono::milliseconds> timeout) {
  timeval value{};
  if (timeout) {
    // Zero and negative durations become 1 ms; 1500 ms is split into 1 s and 500000 µs. Without a
    // timeout the timeval stays zero, which the socket reads as no limit.
    auto ms = std::max<std::int64_t>(timeout->count(), 1);
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  const int option = which == SocketTimeout::Receive ? SO_RCVTIMEO : SO_SNDTIMEO;
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

}  // namespace tollvane::net
