/*
 * Carries bytes over one TCP connection, either plain or through a TLS session, behind the same
 * read and write calls. The connected descriptor is held twice: by the socket's own state, which
 * closes it, and by a smaller shared state that ReadStop handles keep alive. Through the shared
 * one, another thread can end a read, and a handle that outlives the socket finds -1 there and
 * does nothing to any descriptor.
 */
#include "net/stream_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "net/tcp_connect.hpp"
#include "net/tls_socket.hpp"

namespace tollvane::net {

struct ReadStop::State {
  std::mutex mutex;
  int fd = -1;  // -1 once the socket has let go of its descriptor
  std::atomic<bool> tripped{false};
};

void ReadStop::trip() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Set before the shutdown, so that a recv woken by it with 0 bytes reports Stopped rather than
  // Closed.
  state_->tripped = true;
  if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_RD);
}

struct StreamSocket::State {
  int fd = -1;
  std::unique_ptr<TlsSession> tls;  // set for a secure URL
  std::shared_ptr<ReadStop::State> stop = std::make_shared<ReadStop::State>();

  ~State() { release(); }

  void release() {
    tls.reset();  // before the socket it runs over
    if (fd >= 0) {
      {
        // Clearing the shared copy under the lock before closing makes a concurrent trip() either
        // finish first or see -1. Otherwise it could shut down an unrelated descriptor that was
        // given the same number.
        std::lock_guard lock(stop->mutex);
        stop->fd = -1;
      }
      ::close(fd);
      fd = -1;
    }
  }
};

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) {
  return std::strerror(error);
}

// The failure as libcurl words it, which the WebSocket's errors follow.
Error connect_error(const ParsedUrl& where, const TcpConnectFailure& failure) {
  using Kind = TcpConnectFailure::Kind;
  if (failure.kind == Kind::Unresolved) {
    return Error::connect(fmt::format("Could not resolve host: {} ({})", where.host, failure.detail));
  }
  std::string_view reason = failure.detail;
  if (failure.kind == Kind::TimedOut) reason = "Timeout was reached";
  if (failure.kind == Kind::NoAddress) reason = "no address to connect to";
  std::string text = fmt::format("Failed to connect to {} port {} after {} ms: {}", where.host, where.port,
                                 failure.elapsed.count(), reason);
  return failure.kind == Kind::TimedOut ? Error::timed_out(std::move(text)) : Error::connect(std::move(text));
}

}  // namespace

Result<StreamSocket> StreamSocket::connect(const ParsedUrl& where, std::chrono::milliseconds timeout) {
  // Fixed before the TCP connect, so the TLS handshake gets just what is left: of 10 s, a 3 s
  // connect leaves 7 s.
  const auto deadline = Clock::now() + timeout;
  TcpConnectOptions options;
  options.timeout = timeout;
  options.limit = TcpConnectOptions::TimeLimit::Whole;
  options.numeric_host = where.host_is_ip_literal;
  auto fd = tcp_connect(where.host, where.port, options);
  if (!fd) return fail(connect_error(where, fd.error()));
  auto state = std::make_unique<State>();
  // From here State owns the descriptor, so the early return after a failed handshake closes it.
  state->fd = *fd;
  state->stop->fd = *fd;
  if (where.secure) {
    auto tls = TlsSession::start(state->fd, where, deadline, &state->stop->tripped);
    if (!tls) return fail(std::move(tls.error()));
    state->tls = std::move(*tls);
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

ReadStop StreamSocket::read_stop() const {
  return ReadStop(state_ != nullptr ? state_->stop : nullptr);
}

ReadResult StreamSocket::read(void* buffer, std::size_t size) {
  if (!is_open()) return {ReadStatus::Failed, 0, "the connection is closed"};
  if (state_->tls) return state_->tls->read(buffer, size);
  for (;;) {
    ssize_t n = ::recv(state_->fd, buffer, size, 0);
    if (n > 0) return {ReadStatus::Data, static_cast<std::size_t>(n), {}};
    if (n == 0) return {state_->stop->tripped ? ReadStatus::Stopped : ReadStatus::Closed, 0, {}};
    if (errno == EINTR) continue;
    // Not fatal: the descriptor stays open, so the caller may read again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadStatus::TimedOut, 0, {}};
    return {ReadStatus::Failed, 0, errno_text(errno)};
  }
}

Result<std::size_t> StreamSocket::write_some(const void* data, std::size_t size) {
  if (!is_open()) return fail(Error::connect("the connection is closed"));
  if (state_->tls) return state_->tls->write_some(data, size);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error instead
    // of a SIGPIPE, which by default ends the process.
    ssize_t n = ::send(state_->fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(Error::connect(errno_text(errno)));
  }
}

Result<void> StreamSocket::write_all(std::string_view data) {
  while (!data.empty()) {
    auto written = write_some(data.data(), data.size());
    if (!written) return fail(std::move(written.error()));
    // A short write is continued: if 4 of 10 bytes were taken, the next round offers the other 6.
    // After an error, earlier bytes may already have gone out.
    data.remove_prefix(*written);
  }
  return {};
}

bool StreamSocket::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  if (!is_open()) return false;
  return set_socket_timeout(state_->fd, SocketTimeout::Receive, timeout);
}

void StreamSocket::close() {
  // Makes a second close, or the destructor of a moved-from socket, do nothing.
  if (!is_open()) return;
  if (state_->tls) state_->tls->shutdown();
  ::shutdown(state_->fd, SHUT_RDWR);
  state_->release();
}

}  // namespace tollvane::net
