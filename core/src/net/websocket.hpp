#pragma once
// A WebSocket client (RFC 6455) over our own blocking socket, plain or TLS, with wslay
// doing the framing. The upgrade request is the caller's, sent header for header as
// given; the client only checks the server's answer. After the upgrade the read timeout
// bounds each receive() as a whole: it reports "nothing yet" when no complete message
// arrived within it, whatever else came (control frames, a frame trickling in byte by
// byte), and a partly received frame waits in wslay's buffer for the next call. A
// deadline, when set, cuts a receive() shorter still.
//
// Pings are answered and a peer's close frame is echoed automatically. A peer that floods
// control frames, splits a message into too many fragments or announces a frame over the
// size limit fails the connection with an error saying so. One connection is used by one
// thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http.hpp"
#include "net/stream_socket.hpp"
#include "tollvane/error.hpp"

namespace tollvane::net {

// The upgrade request: a GET of `url` (ws:// or wss://) with exactly `headers`, in order.
// The headers must include Sec-WebSocket-Key; the client uses it to check the answer.
struct WsUpgradeRequest {
  std::string url;
  HeaderList headers;
};

enum class WsMessageKind { Text, Binary, Close };

struct WsMessage {
  WsMessageKind kind = WsMessageKind::Text;
  std::string payload;                      // for Close: the reason text
  std::optional<std::uint16_t> close_code;  // for Close: the status code, if the peer sent one
};

// Lets another thread end a connection's reading: trip() makes a receive() blocked on it,
// and every later one, fail at once, while the connection can still be closed with a
// close frame. Safe from any thread, also after the connection has closed or gone (it
// then does nothing).
class WsCutoff {
 public:
  void trip() const { stop_.trip(); }

 private:
  friend class WebSocket;
  explicit WsCutoff(ReadStop stop) : stop_(std::move(stop)) {}
  ReadStop stop_;
};

class WebSocket {
 public:
  // Largest message accepted; a bigger one fails the connection (close code 1009).
  static constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
  // More ping and pong frames than this within one second fail the connection.
  static constexpr int kMaxControlFramesPerSecond = 100;
  // More frames than this for one message fail the connection (each costs wslay a buffer).
  static constexpr std::size_t kMaxFragmentsPerMessage = 4096;

  // Connects (TCP and TLS within `timeout`), sends the upgrade request, and waits at most
  // `timeout` for the 101 answer, whose Sec-WebSocket-Accept must match the key. Reads
  // then block without limit until set_read_timeout is called. Error texts never show a
  // header value.
  static Result<WebSocket> connect(const WsUpgradeRequest& request, std::chrono::milliseconds timeout);

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // One whole text, binary or close message; nullopt when the read timeout passed with
  // no complete message. An error when the connection failed, the peer went away without
  // a close frame, a protocol rule was broken, a message exceeded kMaxMessageBytes, or the
  // connection had already ended (after a Close was returned, an error, or close()).
  Result<std::optional<WsMessage>> receive();

  // Sends one text message and flushes it.
  Result<void> send_text(std::string_view text);

  // Sets the read timeout, the longest one receive() takes; nullopt blocks. Returns false
  // when the socket refused it (callers may ignore that).
  bool set_read_timeout(std::optional<std::chrono::milliseconds> timeout);

  // From now on receive() returns "nothing yet" at `deadline` at the latest (nullopt: no
  // deadline, only the read timeout).
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Sends a close frame with no payload (unless one was sent already), without waiting
  // for the answer, and closes the socket. Later calls do nothing.
  Result<void> close();

  [[nodiscard]] bool is_open() const;

  // The cutoff of this connection (the same one on every call).
  WsCutoff cutoff();

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64 with padding (24 characters). Both
// this and the next fail only when OpenSSL cannot be loaded, with the loader's words.
Result<std::string> make_websocket_key();

// The Sec-WebSocket-Accept value a server must answer for `key`: Base64(SHA-1(key + GUID)).
Result<std::string> websocket_accept_for(std::string_view key);

}  // namespace tollvane::net
