/*
 * Accepts connections on one thread and runs the handler for each on a thread of its own, after a
 * TLS handshake when an identity was given. The handler talks through a ServerConnection, whose
 * buffer keeps bytes that arrived but were not yet asked for. mutex_ guards the list of open
 * descriptors, through which the destructor ends connections that are still running.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tollvane::test {
namespace {

// A write to a connection the client has closed must fail in the server thread, not
// raise SIGPIPE; the signal is thread-directed, so blocking it here is enough and leaves
// the client's own handling under test.
void block_sigpipe_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

ServerConnection::ServerConnection(int fd, void* ssl) : fd_(fd), ssl_(ssl) {}

ServerConnection::~ServerConnection() {
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
}

// Loops because one call may take only part of the bytes. MSG_NOSIGNAL covers just the plain path;
// TLS writes rely on the blocked SIGPIPE of the thread.
bool ServerConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = 0;
    if (ssl_ != nullptr) {
      size_t written = 0;
      n = SSL_write_ex(static_cast<SSL*>(ssl_), bytes.data(), bytes.size(), &written) == 1
              ? static_cast<ssize_t>(written)
              : -1;
    } else {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Adds one chunk of at most 16 KiB to buffer_. The end of the stream and an error both give false.
bool ServerConnection::fill() {
  char chunk[16384];
  ssize_t n = 0;
  if (ssl_ != nullptr) {
    size_t got = 0;
    n = SSL_read_ex(static_cast<SSL*>(ssl_), chunk, sizeof chunk, &got) == 1 ? static_cast<ssize_t>(got) : -1;
  } else {
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
  }
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Searches the whole buffer after each chunk, so a delimiter split over two reads is found. Bytes
// behind it stay for the next call: "a;bc" with ";" returns "a;" and keeps "bc".
std::optional<std::string> ServerConnection::read_until(std::string_view delimiter) {
  for (;;) {
    auto at = buffer_.find(delimiter);
    if (at != std::string::npos) {
      std::string out = buffer_.substr(0, at + delimiter.size());
      buffer_.erase(0, at + delimiter.size());
      return out;
    }
    if (!fill()) return std::nullopt;
  }
}

// A count of 0 returns an empty string without reading. On failure the bytes that did arrive stay
// in the buffer.
std::optional<std::string> ServerConnection::read_exact(std::size_t count) {
  while (buffer_.size() < count) {
    if (!fill()) return std::nullopt;
  }
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return out;
}

std::optional<std::string> ServerConnection::read_some() {
  if (buffer_.empty() && !fill()) return std::nullopt;
  std::string out = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buffer_.clear();
  return out;
}

// Discards what the client still sends until the stream ends. The time-out starts anew after each
// chunk, so it bounds the silence and not the whole wait.
bool ServerConnection::wait_for_close(int timeout_ms) {
  pollfd waiting{fd_, POLLIN, 0};
  for (;;) {
    // Bytes that OpenSSL has already decrypted do not make the socket readable, so polling with
    // some pending could wait for nothing.
    if (ssl_ == nullptr || SSL_pending(static_cast<SSL*>(ssl_)) == 0) {
      if (::poll(&waiting, 1, timeout_ms) <= 0) return false;
    }
    if (!fill()) return true;
    buffer_.clear();
  }
}

// Leaves the descriptor open; serve() closes it after the handler has returned.
void ServerConnection::close() {
  ::shutdown(fd_, SHUT_RDWR);
}

std::optional<std::string> ServerConnection::server_name() const {
  if (ssl_ == nullptr) return std::nullopt;
  const char* name = SSL_get_servername(static_cast<SSL*>(ssl_), TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

LoopbackServer::LoopbackServer(Handler handler, std::optional<ServerIdentity> tls, const std::string& address)
    : handler_(std::move(handler)) {
  if (tls) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr ||
        SSL_CTX_use_certificate_file(context, tls->cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the test server certificate");
    }
    ssl_context_ = context;
  }
  bool v6 = address.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
    length = sizeof *in4;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    if (ssl_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_context_));
    throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(errno));
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &length);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // Gives the destructor a way to wake the acceptor, which polls without a time-out.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so no connection or worker is added afterwards. The shutdowns then
// wake workers blocked on their sockets. The lock must be released before joining them, since
// serve() takes it at its end.
LoopbackServer::~LoopbackServer() {
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  if (ssl_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_context_));
}

void LoopbackServer::accept_loop() {
  for (;;) {
    pollfd waiting[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop request wins over clients still in the backlog.
    if ((waiting[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    // Listed before its worker starts and under the same lock, so the worker always finds its
    // descriptor to remove. Finished threads stay in workers_ until the destructor joins them.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  block_sigpipe_in_this_thread();
  SSL* ssl = nullptr;
  bool ready = true;
  if (ssl_context_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_context_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ++handshakes_failed_;
      ready = false;
    }
    ERR_clear_error();
  }
  {
    // The inner scope frees the SSL object before the descriptor is closed. SSL_shutdown() needs
    // that object alive and a completed handshake, hence its place and condition.
    ServerConnection connection(fd, ssl);
    if (ready) handler_(connection);
    if (ssl != nullptr && ready) SSL_shutdown(ssl);
  }
  // Removing and closing happen under one lock. Otherwise the destructor could shut down a number
  // that the system has already given to another file.
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace tollvane::test
