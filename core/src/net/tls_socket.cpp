#include "net/tls_socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tollvane::net {

struct StreamSocket::State {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // What the last socket call under TLS saw; written by the BIO below.
  bool timed_out = false;
  bool eof = false;
  int last_errno = 0;

  ~State() { release(); }

  void release() {
    if (ssl != nullptr) {
      SSL_free(ssl);  // also frees the BIO
      ssl = nullptr;
    }
    if (ctx != nullptr) {
      SSL_CTX_free(ctx);
      ctx = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  void reset_io_flags() {
    timed_out = false;
    last_errno = 0;
  }
};

namespace {

using State = StreamSocket::State;
using Clock = std::chrono::steady_clock;

std::string errno_text(int error) {
  return std::strerror(error);
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a connection the
// peer has closed. This BIO uses send(MSG_NOSIGNAL) and records timeouts and EOF so
// that reads can tell "nothing yet" from "gone".
int bio_write_ex(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* state = static_cast<State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *written = 0;
  for (;;) {
    ssize_t n = ::send(state->fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      state->timed_out = true;
      BIO_set_retry_write(bio);
    } else {
      state->last_errno = errno;
    }
    return 0;
  }
}

int bio_read_ex(BIO* bio, char* data, size_t size, size_t* read) {
  auto* state = static_cast<State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *read = 0;
  for (;;) {
    ssize_t n = ::recv(state->fd, data, size, 0);
    if (n > 0) {
      *read = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      state->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      state->timed_out = true;
      BIO_set_retry_read(bio);
    } else {
      state->last_errno = errno;
    }
    return 0;
  }
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<State*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO*) {
  return 1;
}  // the socket belongs to State

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* created = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tollvane socket");
    if (created != nullptr) {
      BIO_meth_set_write_ex(created, bio_write_ex);
      BIO_meth_set_read_ex(created, bio_read_ex);
      BIO_meth_set_ctrl(created, bio_ctrl);
      BIO_meth_set_create(created, bio_create);
      BIO_meth_set_destroy(created, bio_destroy);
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
  while ((code = ERR_get_error()) != 0) newest = code;
  if (newest != 0) {
    if (const char* reason = ERR_reason_error_string(newest); reason != nullptr) return reason;
  }
  return std::string(fallback);
}

bool set_timeout_option(int fd, int option, std::optional<std::chrono::milliseconds> timeout) {
  timeval value{};
  if (timeout) {
    auto ms = std::max<std::int64_t>(timeout->count(), 1);
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// TCP connect to the first address that answers. The socket is non-blocking while it
// connects (so the time limit holds) and blocking afterwards.
std::expected<int, std::string> connect_tcp(const ParsedUrl& where, Clock::time_point started,
                                            Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (where.host_is_ip_literal ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  std::string port = std::to_string(where.port);
  int resolved = getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found);
  if (resolved != 0) {
    return std::unexpected(
        fmt::format("Could not resolve host: {} ({})", where.host, gai_strerror(resolved)));
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);

  std::string last_error = "no address to connect to";
  for (addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      address->ai_protocol);
    if (fd < 0) {
      last_error = errno_text(errno);
      continue;
    }
    bool connected = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = ::poll(&waiting, 1, static_cast<int>(remaining(deadline).count()));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        ::close(fd);
        last_error = "Timeout was reached";
        break;  // the time is spent for every further address too
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        connected = true;
      } else {
        last_error = errno_text(error != 0 ? error : errno);
      }
    } else if (!connected) {
      last_error = errno_text(errno);
    }
    if (!connected) {
      ::close(fd);
      continue;
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    // Messages are small and latency matters more than packing.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return std::unexpected(fmt::format("Failed to connect to {} port {} after {} ms: {}", where.host,
                                     where.port, elapsed.count(), last_error));
}

std::expected<void, std::string> start_tls(State& state, const ParsedUrl& where, Clock::time_point deadline) {
  state.ctx = SSL_CTX_new(TLS_client_method());
  if (state.ctx == nullptr) return std::unexpected(take_ssl_error("could not create a TLS context"));
  SSL_CTX_set_min_proto_version(state.ctx, TLS1_2_VERSION);
  // Honours SSL_CERT_FILE and SSL_CERT_DIR, else the system's roots.
  if (SSL_CTX_set_default_verify_paths(state.ctx) != 1) {
    return std::unexpected(take_ssl_error("could not load the trusted certificates"));
  }
  SSL_CTX_set_verify(state.ctx, SSL_VERIFY_PEER, nullptr);

  state.ssl = SSL_new(state.ctx);
  BIO_METHOD* method = socket_bio_method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (state.ssl == nullptr || bio == nullptr) {
    if (bio != nullptr) BIO_free(bio);
    return std::unexpected(take_ssl_error("could not create a TLS connection"));
  }
  BIO_set_data(bio, &state);
  SSL_set_bio(state.ssl, bio, bio);

  bool named = true;
  if (where.host_is_ip_literal) {
    // No SNI for an address (RFC 6066); the certificate must name the address itself.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state.ssl), where.host.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(state.ssl, where.host.c_str()) == 1 &&
            SSL_set1_host(state.ssl, where.host.c_str()) == 1;
  }
  if (!named) return std::unexpected(take_ssl_error("could not set the TLS peer name"));

  set_timeout_option(state.fd, SO_RCVTIMEO, remaining(deadline));
  set_timeout_option(state.fd, SO_SNDTIMEO, remaining(deadline));
  state.reset_io_flags();
  ERR_clear_error();
  int done = SSL_connect(state.ssl);
  if (done != 1) {
    long verified = SSL_get_verify_result(state.ssl);
    if (verified != X509_V_OK) {
      ERR_clear_error();
      return std::unexpected(fmt::format("TLS certificate verification failed for {}: {}", where.host,
                                         X509_verify_cert_error_string(verified)));
    }
    std::string reason;
    if (state.timed_out) {
      reason = "Timeout was reached";
    } else if (state.eof) {
      reason = "connection closed by the server";
    } else if (state.last_errno != 0) {
      reason = errno_text(state.last_errno);
    } else {
      reason = take_ssl_error("handshake failed");
    }
    ERR_clear_error();
    return std::unexpected(
        fmt::format("TLS handshake with {} port {} failed: {}", where.host, where.port, reason));
  }
  set_timeout_option(state.fd, SO_RCVTIMEO, std::nullopt);
  set_timeout_option(state.fd, SO_SNDTIMEO, std::nullopt);
  return {};
}

}  // namespace

std::expected<StreamSocket, std::string> StreamSocket::connect(const ParsedUrl& where,
                                                               std::chrono::milliseconds timeout) {
  auto started = Clock::now();
  auto deadline = started + timeout;
  auto fd = connect_tcp(where, started, deadline);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto state = std::make_unique<State>();
  state->fd = *fd;
  if (where.secure) {
    auto tls = start_tls(*state, where, deadline);
    if (!tls) return std::unexpected(std::move(tls.error()));
  }
  return StreamSocket(std::move(state));
}

StreamSocket::StreamSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamSocket::StreamSocket(StreamSocket&&) noexcept = default;
StreamSocket& StreamSocket::operator=(StreamSocket&&) noexcept = default;
StreamSocket::~StreamSocket() {
  close();
}

bool StreamSocket::is_open() const {
  return state_ != nullptr && state_->fd >= 0;
}

int StreamSocket::descriptor() const {
  return state_ != nullptr ? state_->fd : -1;
}

ReadResult StreamSocket::read(void* buffer, std::size_t size) {
  if (!is_open()) return {ReadStatus::Failed, 0, "the connection is closed"};
  State& state = *state_;
  if (state.ssl == nullptr) {
    for (;;) {
      ssize_t n = ::recv(state.fd, buffer, size, 0);
      if (n > 0) return {ReadStatus::Data, static_cast<std::size_t>(n), {}};
      if (n == 0) return {ReadStatus::Closed, 0, {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadStatus::TimedOut, 0, {}};
      return {ReadStatus::Failed, 0, errno_text(errno)};
    }
  }
  // A record that carries no application data (a session ticket) makes SSL_read ask for
  // more without the socket having timed out; read on in that case.
  for (int attempt = 0; attempt < 8; ++attempt) {
    state.reset_io_flags();
    ERR_clear_error();
    std::size_t got = 0;
    int ok = SSL_read_ex(state.ssl, buffer, size, &got);
    if (ok == 1) return {ReadStatus::Data, got, {}};
    int error = SSL_get_error(state.ssl, ok);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (state.timed_out) return {ReadStatus::TimedOut, 0, {}};
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN || state.eof) {
      ERR_clear_error();
      return {ReadStatus::Closed, 0, {}};
    }
    if (state.last_errno != 0) return {ReadStatus::Failed, 0, errno_text(state.last_errno)};
    return {ReadStatus::Failed, 0, take_ssl_error("TLS read failed")};
  }
  return {ReadStatus::TimedOut, 0, {}};
}

std::expected<std::size_t, std::string> StreamSocket::write_some(const void* data, std::size_t size) {
  if (!is_open()) return std::unexpected("the connection is closed");
  State& state = *state_;
  if (state.ssl == nullptr) {
    for (;;) {
      ssize_t n = ::send(state.fd, data, size, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
  }
  state.reset_io_flags();
  ERR_clear_error();
  std::size_t written = 0;
  if (SSL_write_ex(state.ssl, data, size, &written) == 1) return written;
  if (state.last_errno != 0) return std::unexpected(errno_text(state.last_errno));
  if (state.timed_out) return std::unexpected("Timeout was reached");
  return std::unexpected(take_ssl_error("TLS write failed"));
}

std::expected<void, std::string> StreamSocket::write_all(std::string_view data) {
  while (!data.empty()) {
    auto written = write_some(data.data(), data.size());
    if (!written) return std::unexpected(std::move(written.error()));
    data.remove_prefix(*written);
  }
  return {};
}

bool StreamSocket::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  if (!is_open()) return false;
  return set_timeout_option(state_->fd, SO_RCVTIMEO, timeout);
}

void StreamSocket::close() {
  if (!is_open()) return;
  if (state_->ssl != nullptr && !state_->eof) {
    // Sends close_notify; the peer's answer is not awaited.
    ERR_clear_error();
    SSL_shutdown(state_->ssl);
    ERR_clear_error();
  }
  ::shutdown(state_->fd, SHUT_RDWR);
  state_->release();
}

}  // namespace tollvane::net
