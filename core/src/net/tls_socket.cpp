#include "net/tls_socket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "net/openssl_library.hpp"
#include "net/tcp_connect.hpp"

namespace tollvane::net {
namespace {

using Wire = TlsSession::Wire;
using Clock = std::chrono::steady_clock;

std::string errno_text(int error) {
  return std::strerror(error);
}

// The BIO callbacks and a started session run only after TlsSession::start has loaded the
// library.
const OpenSsl& api() {
  return *loaded_openssl();
}

// OpenSSL's BIO_clear_retry_flags, BIO_set_retry_read and BIO_set_retry_write.
void clear_retry_flags(BIO* bio) {
  api().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
}
void set_retry(BIO* bio, int direction) {
  api().BIO_set_flags(bio, direction | BIO_FLAGS_SHOULD_RETRY);
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a connection the
// peer has closed. This BIO uses send(MSG_NOSIGNAL) and records timeouts and EOF so
// that reads can tell "nothing yet" from "gone".
int bio_write_ex(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* wire = static_cast<Wire*>(api().BIO_get_data(bio));
  clear_retry_flags(bio);
  *written = 0;
  for (;;) {
    ssize_t n = ::send(wire->fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wire->timed_out = true;
      set_retry(bio, BIO_FLAGS_WRITE);
    } else {
      wire->last_errno = errno;
    }
    return 0;
  }
}

int bio_read_ex(BIO* bio, char* data, size_t size, size_t* read) {
  auto* wire = static_cast<Wire*>(api().BIO_get_data(bio));
  clear_retry_flags(bio);
  *read = 0;
  for (;;) {
    ssize_t n = ::recv(wire->fd, data, size, 0);
    if (n > 0) {
      *read = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      if (wire->stopped != nullptr && *wire->stopped) {
        // Our own ReadStop, not the peer: "try again" keeps the session able to write,
        // where an end of stream would leave it in a failed state.
        wire->read_stopped = true;
        set_retry(bio, BIO_FLAGS_READ);
      } else {
        wire->eof = true;
      }
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wire->timed_out = true;
      set_retry(bio, BIO_FLAGS_READ);
    } else {
      wire->last_errno = errno;
    }
    return 0;
  }
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<Wire*>(api().BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  api().BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO*) {
  return 1;
}  // the socket belongs to the stream

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    const OpenSsl& ssl = api();
    BIO_METHOD* created = ssl.BIO_meth_new(ssl.BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tollvane socket");
    if (created != nullptr) {
      ssl.BIO_meth_set_write_ex(created, bio_write_ex);
      ssl.BIO_meth_set_read_ex(created, bio_read_ex);
      ssl.BIO_meth_set_ctrl(created, bio_ctrl);
      ssl.BIO_meth_set_create(created, bio_create);
      ssl.BIO_meth_set_destroy(created, bio_destroy);
    }
    return created;
  }();
  return method;
}

// The reason of the newest queued OpenSSL error ("certificate verify failed"), or a
// fallback; clears the queue.
std::string take_ssl_error(std::string_view fallback) {
  unsigned long code = 0;
  unsigned long newest = 0;
  while ((code = api().ERR_get_error()) != 0) newest = code;
  if (newest != 0) {
    if (const char* reason = api().ERR_reason_error_string(newest); reason != nullptr) return reason;
  }
  return std::string(fallback);
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

void free_thread_openssl_state() {
  // A thread of a process that never loaded OpenSSL has nothing of it to free.
  if (const OpenSsl* ssl = loaded_openssl(); ssl != nullptr) ssl->OPENSSL_thread_stop();
}

Result<std::unique_ptr<TlsSession>> TlsSession::start(int fd, const ParsedUrl& where,
                                                      Clock::time_point deadline,
                                                      const std::atomic<bool>* stopped) {
  auto library = openssl_library();
  if (!library) return fail(std::move(library.error()));
  const OpenSsl& ssl_api = **library;
  std::unique_ptr<TlsSession> session(new TlsSession(fd));
  session->wire_.stopped = stopped;
  session->ctx_ = ssl_api.SSL_CTX_new(ssl_api.TLS_client_method());
  if (session->ctx_ == nullptr) return fail(Error::io(take_ssl_error("could not create a TLS context")));
  ssl_api.SSL_CTX_ctrl(session->ctx_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // Honours SSL_CERT_FILE and SSL_CERT_DIR, else the system's roots.
  if (ssl_api.SSL_CTX_set_default_verify_paths(session->ctx_) != 1) {
    return fail(Error::io(take_ssl_error("could not load the trusted certificates")));
  }
  ssl_api.SSL_CTX_set_verify(session->ctx_, SSL_VERIFY_PEER, nullptr);

  session->ssl_ = ssl_api.SSL_new(session->ctx_);
  BIO_METHOD* method = socket_bio_method();
  BIO* bio = method != nullptr ? ssl_api.BIO_new(method) : nullptr;
  if (session->ssl_ == nullptr || bio == nullptr) {
    if (bio != nullptr) ssl_api.BIO_free(bio);
    return fail(Error::io(take_ssl_error("could not create a TLS connection")));
  }
  ssl_api.BIO_set_data(bio, &session->wire_);
  ssl_api.SSL_set_bio(session->ssl_, bio, bio);

  SSL* ssl = session->ssl_;
  bool named = true;
  if (where.host_is_ip_literal) {
    // No SNI for an address (RFC 6066); the certificate must name the address itself.
    named = ssl_api.X509_VERIFY_PARAM_set1_ip_asc(ssl_api.SSL_get0_param(ssl), where.host.c_str()) == 1;
  } else {
    // SSL_set_tlsext_host_name, then the name the certificate must carry.
    char* host = const_cast<char*>(where.host.c_str());
    named = ssl_api.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host) == 1 &&
            ssl_api.SSL_set1_host(ssl, host) == 1;
  }
  if (!named) return fail(Error::io(take_ssl_error("could not set the TLS peer name")));

  set_socket_timeout(fd, SocketTimeout::Receive, remaining(deadline));
  set_socket_timeout(fd, SocketTimeout::Send, remaining(deadline));
  session->reset_io_flags();
  ssl_api.ERR_clear_error();
  int done = ssl_api.SSL_connect(ssl);
  if (done != 1) {
    long verified = ssl_api.SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      ssl_api.ERR_clear_error();
      return fail(Error::connect(fmt::format("TLS certificate verification failed for {}: {}", where.host,
                                             ssl_api.X509_verify_cert_error_string(verified))));
    }
    const Wire& wire = session->wire_;
    std::string reason;
    if (wire.timed_out) {
      reason = "Timeout was reached";
    } else if (wire.eof) {
      reason = "connection closed by the server";
    } else if (wire.last_errno != 0) {
      reason = errno_text(wire.last_errno);
    } else {
      reason = take_ssl_error("handshake failed");
    }
    ssl_api.ERR_clear_error();
    std::string text =
        fmt::format("TLS handshake with {} port {} failed: {}", where.host, where.port, reason);
    return fail(wire.timed_out ? Error::timed_out(std::move(text)) : Error::connect(std::move(text)));
  }
  set_socket_timeout(fd, SocketTimeout::Receive, std::nullopt);
  set_socket_timeout(fd, SocketTimeout::Send, std::nullopt);
  return session;
}

TlsSession::~TlsSession() {
  if (ssl_ != nullptr) api().SSL_free(ssl_);  // also frees the BIO
  if (ctx_ != nullptr) api().SSL_CTX_free(ctx_);
}

void TlsSession::reset_io_flags() {
  wire_.timed_out = false;
  wire_.read_stopped = false;
  wire_.last_errno = 0;
}

ReadResult TlsSession::read(void* buffer, std::size_t size) {
  // A record that carries no application data (a session ticket) makes SSL_read ask for
  // more without the socket having timed out; read on in that case.
  for (int attempt = 0; attempt < 8; ++attempt) {
    reset_io_flags();
    const OpenSsl& ssl = api();
    ssl.ERR_clear_error();
    std::size_t got = 0;
    int ok = ssl.SSL_read_ex(ssl_, buffer, size, &got);
    if (ok == 1) return {ReadStatus::Data, got, {}};
    int error = ssl.SSL_get_error(ssl_, ok);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (wire_.read_stopped) return {ReadStatus::Stopped, 0, {}};
      if (wire_.timed_out) return {ReadStatus::TimedOut, 0, {}};
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN || wire_.eof) {
      ssl.ERR_clear_error();
      return {ReadStatus::Closed, 0, {}};
    }
    if (wire_.last_errno != 0) return {ReadStatus::Failed, 0, errno_text(wire_.last_errno)};
    return {ReadStatus::Failed, 0, take_ssl_error("TLS read failed")};
  }
  return {ReadStatus::TimedOut, 0, {}};
}

Result<std::size_t> TlsSession::write_some(const void* data, std::size_t size) {
  reset_io_flags();
  api().ERR_clear_error();
  std::size_t written = 0;
  if (api().SSL_write_ex(ssl_, data, size, &written) == 1) return written;
  if (wire_.last_errno != 0) return fail(Error::connect(errno_text(wire_.last_errno)));
  if (wire_.timed_out) return fail(Error::timed_out("Timeout was reached"));
  return fail(Error::protocol(take_ssl_error("TLS write failed")));
}

void TlsSession::shutdown() {
  if (wire_.eof) return;
  // Sends close_notify; the peer's answer is not awaited.
  api().ERR_clear_error();
  api().SSL_shutdown(ssl_);
  api().ERR_clear_error();
}

}  // namespace tollvane::net
