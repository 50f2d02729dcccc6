#pragma once
// A small blocking TCP server on the loopback interface for tests of the network layer:
// plain or TLS (with a certificate from TestCa), one thread per accepted connection
// running the test's handler. It lets a test script the peer byte by byte: split frames,
// pauses between writes, wrong answers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_ca.hpp"

namespace tollvane::test {

// One accepted connection, seen from the server. Reads keep what they read past a
// delimiter for the next read.
class ServerConnection {
 public:
  ServerConnection(int fd, void* ssl);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  bool write(std::string_view bytes);  // one write call (one TLS record per call)
  // Bytes up to and including `delimiter`; nullopt when the peer closed first.
  std::optional<std::string> read_until(std::string_view delimiter);
  std::optional<std::string> read_exact(std::size_t count);
  // Whatever arrives next (at least one byte); nullopt at end of stream.
  std::optional<std::string> read_some();
  // Waits at most `timeout_ms` for the peer to close; true when it did.
  bool wait_for_close(int timeout_ms);
  void close();

  // The SNI name the client sent, if any (TLS only).
  [[nodiscard]] std::optional<std::string> server_name() const;

 private:
  bool fill();  // reads more into buffer_
  int fd_;
  void* ssl_;  // SSL*, null for plain TCP
  std::string buffer_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(ServerConnection&)>;

  // Listens on `address` ("127.0.0.1" or "::1") on a free port. With `tls`, every
  // connection first completes a TLS handshake with that identity (connections whose
  // handshake fails are dropped without calling the handler).
  explicit LoopbackServer(Handler handler, std::optional<ServerIdentity> tls = std::nullopt,
                          const std::string& address = "127.0.0.1");
  ~LoopbackServer();  // stops accepting, unblocks and joins every handler
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int connections_accepted() const { return accepted_.load(); }
  [[nodiscard]] int tls_handshakes_failed() const { return handshakes_failed_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  void* ssl_context_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that stops the accept loop
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_failed_{0};
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tollvane::test
