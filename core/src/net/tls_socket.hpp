#pragma once
// TLS (OpenSSL 3) over a connected socket, the secure half of StreamSocket. It verifies
// the peer against the default roots (which honour SSL_CERT_FILE and SSL_CERT_DIR), sends
// SNI only for host names, and checks the certificate against the host name, or against
// the address for an IP literal. Its own BIO sends without SIGPIPE and tells a read
// timeout from the end of the stream.

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "net/stream_socket.hpp"
#include "net/url.hpp"
#include "tollvane/error.hpp"

namespace tollvane::net {

// Frees what OpenSSL keeps for the calling thread (its error queue, its random generators).
// OpenSSL frees it when the thread ends;
// a thread that may still be ending when the process exits (one that is released instead
// of joined) calls this as its last use of the network.
void free_thread_openssl_state();

class TlsSession {
 public:
  // Performs the handshake over `fd`, which stays the caller's and must outlive the
  // session, by `deadline`. The socket's send and receive timeouts are cleared after.
  // `stopped` (which must outlive the session) tells the end of the stream that a
  // ReadStop caused from a peer's: the first leaves the session able to write.
  static Result<std::unique_ptr<TlsSession>> start(int fd, const ParsedUrl& where,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   const std::atomic<bool>* stopped);

  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // As StreamSocket::read and write_some, through TLS.
  ReadResult read(void* buffer, std::size_t size);
  Result<std::size_t> write_some(const void* data, std::size_t size);

  // Sends a close_notify (unless the peer has closed) without waiting for the answer.
  void shutdown();

  // The socket under TLS and what the last call on it saw; the BIO reads and writes it.
  struct Wire {
    int fd = -1;
    const std::atomic<bool>* stopped = nullptr;
    bool timed_out = false;
    bool read_stopped = false;
    bool eof = false;
    int last_errno = 0;
  };

 private:
  explicit TlsSession(int fd) { wire_.fd = fd; }
  void reset_io_flags();

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  Wire wire_;
};

}  // namespace tollvane::net
