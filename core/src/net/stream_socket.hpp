#pragma once
// A connected TCP stream with blocking I/O, plain or wrapped in TLS (net/tls_socket.hpp),
// whose socket read timeout is the only timing control: a read that gets nothing within
// the timeout reports TimedOut and leaves any partly received TLS record in OpenSSL's
// state for the next read. Used by the WebSocket client. Writes never raise SIGPIPE.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.hpp"

namespace tollvane::net {

enum class ReadStatus { Data, TimedOut, Closed, Failed };

struct ReadResult {
  ReadStatus status = ReadStatus::Failed;
  std::size_t bytes = 0;  // for Data: how many bytes were read (at least one)
  std::string error;      // for Failed: what went wrong
};

class StreamSocket {
 public:
  // Resolves `where.host`, connects to the first address that answers (TCP within
  // `timeout`), and for a secure URL performs the TLS handshake, also within `timeout`.
  // Afterwards reads and writes block without limit until set_read_timeout is called.
  static std::expected<StreamSocket, std::string> connect(const ParsedUrl& where,
                                                          std::chrono::milliseconds timeout);

  StreamSocket(StreamSocket&&) noexcept;
  StreamSocket& operator=(StreamSocket&&) noexcept;
  ~StreamSocket();

  // Reads up to `size` bytes; waits at most the read timeout for the first byte.
  ReadResult read(void* buffer, std::size_t size);
  // Writes some of `data`; returns how many bytes (at least one) or what failed.
  std::expected<std::size_t, std::string> write_some(const void* data, std::size_t size);
  std::expected<void, std::string> write_all(std::string_view data);

  // nullopt: reads block without limit. A zero duration counts as one millisecond (the
  // socket would take zero as "no limit"). Returns false when the socket refused it.
  bool set_read_timeout(std::optional<std::chrono::milliseconds> timeout);

  // Sends a TLS close_notify when TLS is up (without waiting for the answer) and closes
  // the socket. Safe to call more than once.
  void close();

  [[nodiscard]] bool is_open() const;
  // The socket's descriptor, -1 once closed. Only for shutdown(2) by another thread that
  // knows the descriptor is still this socket's (see WsCutoff).
  [[nodiscard]] int descriptor() const;

  struct State;

 private:
  explicit StreamSocket(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tollvane::net
