#pragma once
// The TCP side of a gateway connection: connecting with a time limit, and a blocking
// socket that can be woken from another thread by shutting it down.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tollvane/error.hpp"

namespace tollvane::tws {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// "host:port", "1.2.3.4:4002" or "[::1]:4002".
Result<HostPort> parse_host_port(std::string_view address);

// Owns one socket descriptor. The descriptor is closed only by the destructor, never
// earlier, so that a thread still holding the number can never reach a reused one;
// shutdown() is the way to stop traffic and wake a blocked reader.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Opens a TCP connection, giving up after `timeout` (per address tried).
  static Result<Socket> connect(const HostPort& target, std::chrono::milliseconds timeout);

  // Writes all bytes (no SIGPIPE when the peer is gone).
  Result<void> send_all(std::string_view bytes) const;
  // Reads what is there, waiting for at least one byte: the count, 0 at the end of the
  // stream, or the error.
  Result<std::size_t> receive(char* buffer, std::size_t size) const;
  // Waits at most `timeout` for bytes to read; false on time-out.
  Result<bool> wait_readable(std::chrono::milliseconds timeout) const;
  // Ends traffic in both directions; a blocked receive returns at once.
  void shutdown() const;

  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace tollvane::tws
