#pragma once
// A connected TCP stream with blocking I/O, plain or wrapped in TLS (net/tls_socket.hpp),
// whose socket read timeout is the only timing control: a read that gets nothing within
// the timeout reports TimedOut and leaves any partly received TLS record in OpenSSL's
// state for the next read. Used by the WebSocket client. Writes never raise SIGPIPE.
// Another thread can end a blocked read through the socket's ReadStop without harming
// the write side, so the owner can still say goodbye (a WebSocket close frame, a TLS
// close_notify) before it closes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.hpp"
#include "tollvane/error.hpp"

namespace tollvane::net {

// Stopped: reading was ended through the socket's ReadStop; writing still works.
enum class ReadStatus { Data, TimedOut, Closed, Stopped, Failed };

struct ReadResult {
  ReadStatus status = ReadStatus::Failed;
  std::size_t bytes = 0;  // for Data: how many bytes were read (at least one)
  std::string error;      // for Failed: what went wrong
};

// Ends reading on one socket from any thread: trip() shuts the socket's receiving side
// down, so a read blocked on it, and every later one, reports Stopped at once. Safe also
// after the socket has closed or gone (it then does nothing): the socket lets go of its
// descriptor here before it closes it, so a number the kernel hands out again is never
// touched.
class ReadStop {
 public:
  void trip() const;

  struct State;
  explicit ReadStop(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class StreamSocket {
 public:
  // Resolves `where.host`, connects to the first address that answers (TCP within
  // `timeout`), and for a secure URL performs the TLS handshake, also within `timeout`.
  // Afterwards reads and writes block without limit until set_read_timeout is called.
  static Result<StreamSocket> connect(const ParsedUrl& where, std::chrono::milliseconds timeout);

  StreamSocket(StreamSocket&&) noexcept;
  StreamSocket& operator=(StreamSocket&&) noexcept;
  ~StreamSocket();

  // Reads up to `size` bytes; waits at most the read timeout for the first byte.
  ReadResult read(void* buffer, std::size_t size);
  // Writes some of `data`; returns how many bytes (at least one) or what failed.
  Result<std::size_t> write_some(const void* data, std::size_t size);
  Result<void> write_all(std::string_view data);

  // nullopt: reads block without limit. A zero duration counts as one millisecond (the
  // socket would take zero as "no limit"). Returns false when the socket refused it.
  bool set_read_timeout(std::optional<std::chrono::milliseconds> timeout);

  // Sends a TLS close_notify when TLS is up (without waiting for the answer) and closes
  // the socket. Safe to call more than once.
  void close();

  [[nodiscard]] bool is_open() const;
  // The stop of this socket's reads (the same one on every call).
  [[nodiscard]] ReadStop read_stop() const;

  struct State;

 private:
  explicit StreamSocket(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tollvane::net
