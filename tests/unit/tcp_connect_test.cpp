/*
 * Checks tcp_connect and its two callers, WebSocket::connect and tws::Socket::connect, against
 * real loopback sockets. One test produces a refusal, a failed name lookup and a silence, and
 * takes each through all three functions, so the shared failure kind and both wordings are pinned
 * together. The other connects to a listener and reads the descriptor's flags and options back
 * from the kernel. Ports are chosen by the kernel: the helpers bind to port 0 and then ask which
 * number was given.
 */
#include "net/tcp_connect.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/websocket.hpp"
#include "tws/socket.hpp"

namespace tollvane::net {
namespace {

using Kind = TcpConnectFailure::Kind;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Finds the number the kernel chose for a socket bound to port 0. The address starts zeroed, so a
// socket without a port gives 0.
std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port with nothing listening: bound, then closed again.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The port has to be read while the socket is open; after close the descriptor can no longer be
  // asked.
  std::uint16_t port = local_port(fd);
  ::close(fd);
  return port;
}

// A listening socket that never accepts, with its accept queue filled: the kernel drops
// further connection requests, so a new connect gets no answer at all (as from a host
// that has gone silent), not a refusal.
class SilentListener {
 public:
  SilentListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    // The bind used port 0, so the address is rebuilt with the real port before the fillers
    // connect to it.
    address = loopback(local_port(listener_));
    // The number of connections the kernel queues for a backlog of 0 is not assumed: connections
    // are added until one gets no answer, 16 at the most.
    for (int i = 0; i < 16 && !full_; ++i) {
      // Non-blocking, because the connect that finds the queue full would otherwise hang here; the
      // poll below bounds the wait instead.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd waiting{fd, POLLOUT, 0};
      // A loopback connect that is answered becomes writable almost at once, so poll returns 1. A
      // return of 0 after 200 ms means the request was dropped, which is the state wanted.
      full_ = ::poll(&waiting, 1, 200) == 0;
    }
  }
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  // The object owns its descriptors; a copy would close the same numbers a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  [[nodiscard]] bool full() const { return full_; }
  [[nodiscard]] std::uint16_t port() const { return local_port(listener_); }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  bool full_ = false;
};

// The same failure as the shared routine reports it, as the WebSocket words it (libcurl's
// phrases, WebSocket error kind) and as the gateway socket words it (config error kind).
TEST(TcpConnect, EachCallerKeepsItsOwnWordingOfAFailure) {
  SilentListener silent;
  // Without a full queue the quiet port would accept the connection and the timeout case would
  // test nothing, so the test is skipped, not failed.
  if (!silent.full()) GTEST_SKIP() << "the loopback listener's accept queue never filled";
  const std::string refused = std::to_string(closed_port());
  const std::string quiet = std::to_string(silent.port());
  // The gateway's timeout text below spells this out as "300 ms"; change both together.
  constexpr std::chrono::milliseconds kTimeout{300};

  struct Case {
    std::string host;
    std::string port;
    Kind kind;
    // The WebSocket text has the elapsed milliseconds in the middle, which vary between runs, so
    // only what comes before and after them is compared.
    std::string websocket_start;
    std::string websocket_end;
    std::string gateway_start;  // the whole text when gateway_exact
    // False for the lookup failure, whose text goes on after the prefix with a reason that is not
    // pinned here.
    bool gateway_exact;
  };
  // The name under .invalid cannot exist, since that top-level domain is reserved, so the lookup
  // fails on any machine with a conforming resolver.
  const std::vector<Case> cases = {
      {"127.0.0.1", refused, Kind::Failed, "Failed to connect to 127.0.0.1 port " + refused + " after ",
       " ms: Connection refused", "cannot connect to 127.0.0.1 port " + refused + ": Connection refused",
       true},
      {"nosuchhost.invalid", "4002", Kind::Unresolved, "Could not resolve host: nosuchhost.invalid (", ")",
       "cannot resolve nosuchhost.invalid: ", false},
      {"127.0.0.1", quiet, Kind::TimedOut, "Failed to connect to 127.0.0.1 port " + quiet + " after ",
       " ms: Timeout was reached", "cannot connect to 127.0.0.1 port " + quiet + ": no answer within 300 ms",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + c.port);
    const auto port = static_cast<std::uint16_t>(std::stoi(c.port));

    TcpConnectOptions options;
    options.timeout = kTimeout;
    auto direct = tcp_connect(c.host, port, options);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().kind, c.kind);

    WsUpgradeRequest request{"ws://" + c.host + ":" + c.port + "/",
                             {{"Sec-WebSocket-Key", make_websocket_key().value()}}};
    auto websocket = WebSocket::connect(request, kTimeout);
    ASSERT_FALSE(websocket.has_value());
    EXPECT_EQ(websocket.error().kind, Error::Kind::WebSocket);
    EXPECT_TRUE(websocket.error().message.starts_with(c.websocket_start)) << websocket.error().message;
    EXPECT_TRUE(websocket.error().message.ends_with(c.websocket_end)) << websocket.error().message;

    auto gateway = tws::Socket::connect(tws::HostPort{c.host, port}, kTimeout);
    ASSERT_FALSE(gateway.has_value());
    EXPECT_EQ(gateway.error().kind, Error::Kind::Connect);
    // The "config error: " prefix comes from to_string(); message, compared below, does not carry
    // it.
    EXPECT_TRUE(gateway.error().to_string().starts_with("config error: ")) << gateway.error().to_string();
    if (c.gateway_exact) {
      EXPECT_EQ(gateway.error().message, c.gateway_start);
    } else {
      EXPECT_TRUE(gateway.error().message.starts_with(c.gateway_start)) << gateway.error().message;
    }
  }
}

// Readers block and writers must not stall on a small message: the descriptor comes back
// blocking, without Nagle's delay, closed on exec, with the send bound asked for.
TEST(TcpConnect, HandsOverABlockingSocketWithTheOptionsAskedFor) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing calls accept: the kernel completes the handshakes itself and parks the connections in
  // the backlog, which has room for both passes of the loop.
  ASSERT_EQ(::listen(listener, 4), 0);

  for (const auto& send_timeout :
       {std::optional<std::chrono::milliseconds>{}, std::optional<std::chrono::milliseconds>{2500}}) {
    TcpConnectOptions options;
    options.timeout = std::chrono::milliseconds{2000};
    options.numeric_host = true;
    options.send_timeout = send_timeout;
    auto fd = tcp_connect("127.0.0.1", local_port(listener), options);
    ASSERT_TRUE(fd.has_value()) << fd.error().detail;
    // Blocking mode is a status flag, read with F_GETFL, while close-on-exec belongs to the
    // descriptor and is read with F_GETFD.
    EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    ::getsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
    EXPECT_EQ(nodelay, 1);
    timeval limit{};
    length = sizeof limit;
    ::getsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &length);
    // 2500 ms comes back as 2 s and 500000 us, so 2 * 1000 + 500000 / 1000 = 2500. With no bound
    // asked for, the option reads 0, which to the kernel means wait without limit.
    EXPECT_EQ(limit.tv_sec * 1000 + limit.tv_usec / 1000, send_timeout ? send_timeout->count() : 0);
    ::close(*fd);
  }
  ::close(listener);
}

}  // namespace
}  // namespace tollvane::net
