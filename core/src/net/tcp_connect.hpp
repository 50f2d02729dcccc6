#pragma once
// Opening a TCP connection with a time limit: the name lookup, a non-blocking connect to
// each resolved address in turn, and the socket options every connection of this program
// wants afterwards (blocking I/O, no Nagle delay, closed on exec). The WebSocket's stream
// and the gateway socket both connect here; each words the failure in its own terms.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tollvane::net {

struct TcpConnectOptions {
  std::chrono::milliseconds timeout{30'000};
  // Whole: `timeout` bounds all addresses together, and running out of it ends the
  // attempt. PerAddress: every address gets `timeout` of its own, and one that does not
  // answer in time hands over to the next.
  enum class TimeLimit { Whole, PerAddress };
  TimeLimit limit = TimeLimit::Whole;
  // The host is an IP literal: it is taken as it stands, never looked up by name.
  bool numeric_host = false;
  // Set: a send that cannot go out for this long fails (EAGAIN) rather than blocking
  // for ever on a peer that stopped reading.
  std::optional<std::chrono::milliseconds> send_timeout;
};

// Why no connection came about.
struct TcpConnectFailure {
  enum class Kind {
    Unresolved,  // the name lookup failed; `detail` is the resolver's text
    NoAddress,   // the lookup found no address to try
    Failed,      // the last address tried failed; `detail` is the system's text
    TimedOut,    // the last address tried did not answer within the time limit
  };
  Kind kind = Kind::Failed;
  std::string detail;
  std::chrono::milliseconds elapsed{0};  // from the start of the attempt
};

// A connected socket descriptor in blocking mode, which the caller then owns.
std::expected<int, TcpConnectFailure> tcp_connect(const std::string& host, std::uint16_t port,
                                                  const TcpConnectOptions& options);

// One address as the name lookup found it: the bytes of its sockaddr (IPv4 or IPv6).
using SocketAddress = std::vector<unsigned char>;

// The same, to addresses looked up before (the doctor shows its lookup as a step of its own):
// each in turn, under the same time limit and with the same socket options. `numeric_host`
// plays no part. An empty list fails as NoAddress.
std::expected<int, TcpConnectFailure> tcp_connect(const std::vector<SocketAddress>& addresses,
                                                  const TcpConnectOptions& options);

enum class SocketTimeout { Receive, Send };

// Bounds blocking receives or sends on `fd`; nullopt removes the bound. A zero duration
// counts as one millisecond (the socket would take zero as "no bound"). False when the
// socket refused the option.
bool set_socket_timeout(int fd, SocketTimeout which, std::optional<std::chrono::milliseconds> timeout);

}  // namespace tollvane::net
