#include "net/websocket.hpp"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "net/header_text.hpp"
#include "net/openssl_library.hpp"
#include "net/stream_socket.hpp"
#include "net/url.hpp"
#include "net/wslay_library.hpp"

namespace tollvane::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kMaxUpgradeResponseBytes = 16 * 1024;

std::string base64(const OpenSsl& ssl, const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int written =
      ssl.EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Fills `size` bytes from the kernel's generator (getrandom(2)): the strong source of
// entropy that the keys and frame masks ask for, with nothing to set up. (OpenSSL's own
// generator takes millions of instructions to start, which a connection without TLS would
// pay only for these few bytes.)
bool fill_random(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Whether a comma-separated header value holds `token` (Connection: keep-alive, Upgrade).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

struct UpgradeAnswer {
  int status = 0;
  std::string reason;
  HeaderList headers;
};

Result<UpgradeAnswer> parse_upgrade_answer(std::string_view head) {
  UpgradeAnswer answer;
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return fail(Error::protocol("the server's answer to the WebSocket upgrade is not HTTP"));
  }
  std::string_view code = status_line.substr(9, 3);
  for (char digit : code) {
    if (digit < '0' || digit > '9')
      return fail(Error::protocol("the server's answer to the WebSocket upgrade is not HTTP"));
    answer.status = answer.status * 10 + (digit - '0');
  }
  answer.reason = std::string(trim(status_line.substr(12)));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (auto header = split_header_line(line)) answer.headers.emplace_back(header->first, header->second);
  }
  return answer;
}

}  // namespace

Result<std::string> make_websocket_key() {
  auto ssl = openssl_library();
  if (!ssl) return fail(std::move(ssl.error()));
  std::array<unsigned char, 16> bytes{};
  if (!fill_random(bytes.data(), bytes.size())) {
    // The key only has to differ between connections; the kernel's generator failing
    // would be a broken system, and the key is not a secret.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  return base64(**ssl, bytes.data(), bytes.size());
}

Result<std::string> websocket_accept_for(std::string_view key) {
  auto ssl = openssl_library();
  if (!ssl) return fail(std::move(ssl.error()));
  std::string input = std::string(key) + std::string(kWebSocketGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  (*ssl)->EVP_Digest(input.data(), input.size(), digest.data(), &length, (*ssl)->EVP_sha1(), nullptr);
  return base64(**ssl, digest.data(), length);
}

namespace {

// Follows the frame headers of the byte stream that wslay parses, to name what wslay only
// refuses: the length a frame announced, and how many frames one message took.
class FrameWatch {
 public:
  // The first rule these bytes break, if any: a frame over the size limit (failing the
  // connection is left to wslay, which sends close code 1009), or a message in too many
  // fragments (fatal: wslay would keep buffering them).
  struct Finding {
    std::string reason;
    bool fatal = false;
  };

  std::optional<Finding> feed(const uint8_t* data, std::size_t size) {
    while (size > 0) {
      if (payload_left_ > 0) {
        const auto skipped = static_cast<std::size_t>(std::min<uint64_t>(payload_left_, size));
        payload_left_ -= skipped;
        data += skipped;
        size -= skipped;
        continue;
      }
      header_[header_size_++] = *data++;
      --size;
      const std::size_t need = header_length();
      if (need == 0 || header_size_ < need) continue;
      if (auto finding = header_complete()) return finding;
    }
    return std::nullopt;
  }

 private:
  // The whole header's length once its first two bytes are known, else 0.
  [[nodiscard]] std::size_t header_length() const {
    if (header_size_ < 2) return 0;
    const unsigned length7 = header_[1] & 0x7Fu;
    const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    return 2 + extended + ((header_[1] & 0x80u) != 0 ? 4 : 0);
  }

  std::optional<Finding> header_complete() {
    const unsigned opcode = header_[0] & 0x0Fu;
    uint64_t length = header_[1] & 0x7Fu;
    if (length == 126) {
      length = (uint64_t{header_[2]} << 8) | header_[3];
    } else if (length == 127) {
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
    }
    header_size_ = 0;
    payload_left_ = length;
    if (length > WebSocket::kMaxMessageBytes) {
      return Finding{fmt::format("received a frame of {} bytes, over the limit of {} bytes (16 MiB)", length,
                                 WebSocket::kMaxMessageBytes),
                     false};
    }
    if (opcode == 0x0) {
      if (++fragments_ > WebSocket::kMaxFragmentsPerMessage) {
        return Finding{
            fmt::format("received a message in more than {} fragments", WebSocket::kMaxFragmentsPerMessage),
            true};
      }
    } else if (opcode < 0x8) {
      fragments_ = 1;  // a text or binary frame starts a message
    }
    return std::nullopt;
  }

  std::array<uint8_t, 14> header_{};
  std::size_t header_size_ = 0;
  uint64_t payload_left_ = 0;
  std::size_t fragments_ = 0;
};

}  // namespace

struct WebSocket::Impl {
  Impl(StreamSocket stream, const Wslay& library) : ws(library), socket(std::move(stream)) {}
  ~Impl() {
    if (context != nullptr) ws.wslay_event_context_free(context);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const Wslay& ws;
  StreamSocket socket;
  wslay_event_context_ptr context = nullptr;
  std::string early_bytes;  // received after the 101 answer; wslay reads them first
  std::size_t early_offset = 0;
  std::deque<WsMessage> inbox;
  bool timed_out = false;
  bool read_stopped = false;              // the connection's WsCutoff was tripped
  std::optional<std::string> io_failure;  // what the socket reported when a read or write failed
  std::optional<std::string> ended;       // why the connection can deliver nothing more

  std::optional<std::chrono::milliseconds> read_timeout;    // as the caller set it
  std::optional<Clock::time_point> deadline;                // as the caller set it
  std::optional<Clock::time_point> call_limit;              // when the running receive() gives up
  std::optional<std::chrono::milliseconds> socket_timeout;  // what the socket has now
  FrameWatch frames;
  Clock::time_point control_window_start{};
  int control_frames_in_window = 0;

  void apply_socket_timeout(std::optional<std::chrono::milliseconds> timeout) {
    if (timeout == socket_timeout) return;
    if (socket.set_read_timeout(timeout)) socket_timeout = timeout;
  }

  // True once the ping and pong frames of the current second pass the limit.
  bool control_flood() {
    const auto now = Clock::now();
    if (now - control_window_start >= std::chrono::seconds(1)) {
      control_window_start = now;
      control_frames_in_window = 0;
    }
    return ++control_frames_in_window > WebSocket::kMaxControlFramesPerSecond;
  }

  // Sends whatever wslay has queued: pongs, the echo of a peer's close, our own frames.
  bool flush() {
    while (ws.wslay_event_want_write(context) != 0) {
      if (ws.wslay_event_send(context) != 0) return false;
    }
    return true;
  }

  // The first failure is the cause; a later one (the close frame that wslay then tries to
  // send on a dead connection) is only its consequence.
  void note_failure(std::string reason) {
    if (!io_failure) io_failure = std::move(reason);
  }

  void finish(std::string reason) {
    if (!ended) ended = std::move(reason);
    socket.close();
  }

  std::string failure_reason(std::string_view fallback) const {
    return io_failure ? *io_failure : std::string(fallback);
  }
};

namespace {

using Impl = WebSocket::Impl;

ssize_t on_recv(wslay_event_context_ptr context, uint8_t* buffer, size_t size, int, void* user) {
  auto* self = static_cast<Impl*>(user);
  // wslay reads until it is told "would block"; on a blocking socket that would cost a
  // whole read timeout after every message, so stop as soon as there is something to
  // hand out or to send.
  if (!self->inbox.empty() || self->ws.wslay_event_want_write(context) != 0) {
    self->ws.wslay_event_set_error(context, WSLAY_ERR_WOULDBLOCK);
    return -1;
  }
  if (self->early_offset < self->early_bytes.size()) {
    std::size_t count = std::min(size, self->early_bytes.size() - self->early_offset);
    std::copy_n(self->early_bytes.data() + self->early_offset, count, buffer);
    self->early_offset += count;
    if (auto finding = self->frames.feed(buffer, count)) {
      self->note_failure(std::move(finding->reason));
      if (finding->fatal) {
        self->ws.wslay_event_set_error(context, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
      }
    }
    return static_cast<ssize_t>(count);
  }
  if (self->call_limit) {
    // The socket waits no longer than the receive() may still take.
    const auto now = Clock::now();
    if (now >= *self->call_limit) {
      self->timed_out = true;
      self->ws.wslay_event_set_error(context, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*self->call_limit - now);
    self->apply_socket_timeout(self->read_timeout ? std::min(*self->read_timeout, left) : left);
  } else {
    self->apply_socket_timeout(self->read_timeout);
  }
  ReadResult read = self->socket.read(buffer, size);
  switch (read.status) {
    case ReadStatus::Data:
      if (auto finding = self->frames.feed(buffer, read.bytes)) {
        self->note_failure(std::move(finding->reason));
        if (finding->fatal) break;
      }
      return static_cast<ssize_t>(read.bytes);
    case ReadStatus::TimedOut:
      self->timed_out = true;
      self->ws.wslay_event_set_error(context, WSLAY_ERR_WOULDBLOCK);
      return -1;
    case ReadStatus::Stopped:
      self->read_stopped = true;
      self->ws.wslay_event_set_error(context, WSLAY_ERR_WOULDBLOCK);
      return -1;
    case ReadStatus::Closed:
      self->note_failure("the server closed the connection without a closing handshake");
      break;
    case ReadStatus::Failed:
      self->note_failure(fmt::format("read failed: {}", read.error));
      break;
  }
  self->ws.wslay_event_set_error(context, WSLAY_ERR_CALLBACK_FAILURE);
  return -1;
}

ssize_t on_send(wslay_event_context_ptr context, const uint8_t* data, size_t size, int, void* user) {
  auto* self = static_cast<Impl*>(user);
  auto written = self->socket.write_some(data, size);
  if (!written) {
    self->note_failure(fmt::format("write failed: {}", written.error().message));
    self->ws.wslay_event_set_error(context, WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }
  return static_cast<ssize_t>(*written);
}

int on_genmask(wslay_event_context_ptr, uint8_t* buffer, size_t size, void*) {
  return fill_random(buffer, size) ? 0 : -1;
}

void on_message(wslay_event_context_ptr context, const wslay_event_on_msg_recv_arg* arg, void* user) {
  auto* self = static_cast<Impl*>(user);
  WsMessage message;
  switch (arg->opcode) {
    case WSLAY_TEXT_FRAME:
      message.kind = WsMessageKind::Text;
      break;
    case WSLAY_BINARY_FRAME:
      message.kind = WsMessageKind::Binary;
      break;
    case WSLAY_CONNECTION_CLOSE:
      message.kind = WsMessageKind::Close;
      if (arg->status_code != 0) message.close_code = arg->status_code;
      break;
    default:
      // Ping and pong: wslay has queued the pong already.
      if (self->control_flood()) {
        self->note_failure(fmt::format("control-frame flood: more than {} ping or pong frames within 1 s",
                                       WebSocket::kMaxControlFramesPerSecond));
        self->ws.wslay_event_shutdown_read(context);
      }
      return;
  }
  try {
    const char* bytes = reinterpret_cast<const char*>(arg->msg);
    std::size_t size = arg->msg_length;
    if (message.kind == WsMessageKind::Close && size >= 2) {
      bytes += 2;  // the status code, already decoded
      size -= 2;
    } else if (message.kind == WsMessageKind::Close) {
      size = 0;
    }
    if (bytes != nullptr && size > 0) message.payload.assign(bytes, size);
    self->inbox.push_back(std::move(message));
  } catch (const std::exception&) {
    self->note_failure("out of memory while receiving a message");
    self->ws.wslay_event_shutdown_read(context);
  }
}

std::string describe_protocol_failure(uint16_t sent_code) {
  switch (sent_code) {
    case WSLAY_CODE_MESSAGE_TOO_BIG:
      return fmt::format("received a message larger than {} bytes", WebSocket::kMaxMessageBytes);
    case WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA:
      return "received a text message that is not valid UTF-8";
    case WSLAY_CODE_PROTOCOL_ERROR:
      return "protocol error: the server sent an invalid frame";
    default:
      return "the connection failed while receiving";
  }
}

// Reads the answer to the upgrade request up to its empty line; the bytes after it
// already belong to the WebSocket stream.
Result<std::pair<std::string, std::string>> read_upgrade_answer(StreamSocket& socket) {
  std::string received;
  std::array<char, 4096> chunk{};
  for (;;) {
    auto end = received.find("\r\n\r\n");
    if (end != std::string::npos) return std::pair{received.substr(0, end + 2), received.substr(end + 4)};
    if (received.size() > kMaxUpgradeResponseBytes) {
      return fail(Error::protocol("the server's answer to the WebSocket upgrade is too large"));
    }
    ReadResult read = socket.read(chunk.data(), chunk.size());
    switch (read.status) {
      case ReadStatus::Data:
        received.append(chunk.data(), read.bytes);
        break;
      case ReadStatus::TimedOut:
        return fail(Error::timed_out("timed out waiting for the answer to the WebSocket upgrade"));
      case ReadStatus::Closed:
      case ReadStatus::Stopped:
        return fail(
            Error::connect("the server closed the connection before answering the WebSocket upgrade"));
      case ReadStatus::Failed:
        return fail(Error::connect(
            fmt::format("reading the answer to the WebSocket upgrade failed: {}", read.error)));
    }
  }
}

}  // namespace

Result<WebSocket> WebSocket::connect(const WsUpgradeRequest& request, std::chrono::milliseconds timeout) {
  auto where = parse_url(request.url);
  if (!where) return fail(websocket_error(fmt::format("invalid WebSocket URL: {}", where.error().message)));
  if (where->scheme != "ws" && where->scheme != "wss") {
    return fail(websocket_error(fmt::format("unsupported WebSocket URL scheme \"{}\"", where->scheme)));
  }
  const std::string* key = find_header(request.headers, "Sec-WebSocket-Key");
  if (key == nullptr) return fail(websocket_error("the upgrade request has no Sec-WebSocket-Key header"));
  auto wslay = wslay_library();
  if (!wslay) return fail(websocket_error(std::move(wslay.error().message)));

  std::string head = fmt::format("GET {} HTTP/1.1\r\n", where->target);
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !is_safe_header_text(name) || name.find(':') != std::string::npos) {
      return fail(websocket_error("invalid header name in the upgrade request"));
    }
    // The value may be a secret (Cookie), so only the header's name is shown.
    if (!is_safe_header_text(value))
      return fail(websocket_error(fmt::format("invalid value for header {}", name)));
    head += name;
    head += value.empty() ? ":" : ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";

  auto deadline = Clock::now() + timeout;
  auto socket = StreamSocket::connect(*where, timeout);
  if (!socket) return fail(websocket_error(std::move(socket.error().message)));
  if (auto sent = socket->write_all(head); !sent) {
    return fail(websocket_error(
        fmt::format("sending the WebSocket upgrade request failed: {}", sent.error().message)));
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  socket->set_read_timeout(std::max(left, std::chrono::milliseconds(1)));
  auto raw = read_upgrade_answer(*socket);
  if (!raw) return fail(websocket_error(std::move(raw.error().message)));
  auto answer = parse_upgrade_answer(raw->first);
  if (!answer) return fail(websocket_error(std::move(answer.error().message)));
  if (answer->status != 101) {
    return fail(websocket_error(fmt::format("WebSocket upgrade refused by {} port {}: HTTP {} {}",
                                            where->host, where->port, answer->status, answer->reason)));
  }
  const std::string* upgrade = find_header(answer->headers, "Upgrade");
  const std::string* connection = find_header(answer->headers, "Connection");
  if (upgrade == nullptr || !iequals(*upgrade, "websocket") || connection == nullptr ||
      !has_token(*connection, "Upgrade")) {
    return fail(websocket_error("the server's 101 answer does not upgrade to WebSocket"));
  }
  auto expected_accept = websocket_accept_for(*key);
  if (!expected_accept) return fail(websocket_error(std::move(expected_accept.error().message)));
  const std::string* accept = find_header(answer->headers, "Sec-WebSocket-Accept");
  if (accept == nullptr || *accept != *expected_accept) {
    return fail(websocket_error("the server's Sec-WebSocket-Accept does not match the key sent"));
  }
  if (find_header(answer->headers, "Sec-WebSocket-Extensions") != nullptr) {
    return fail(websocket_error("the server chose WebSocket extensions that were not offered"));
  }
  socket->set_read_timeout(std::nullopt);

  auto impl = std::make_unique<Impl>(std::move(*socket), **wslay);
  impl->early_bytes = std::move(raw->second);
  wslay_event_callbacks callbacks{};
  callbacks.recv_callback = on_recv;
  callbacks.send_callback = on_send;
  callbacks.genmask_callback = on_genmask;
  callbacks.on_msg_recv_callback = on_message;
  if ((*wslay)->wslay_event_context_client_init(&impl->context, &callbacks, impl.get()) != 0) {
    return fail(websocket_error("out of memory while setting up the WebSocket"));
  }
  (*wslay)->wslay_event_config_set_max_recv_msg_length(impl->context, kMaxMessageBytes);
  return WebSocket(std::move(impl));
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() {
  if (impl_) (void)close();
}

bool WebSocket::is_open() const {
  return impl_ && !impl_->ended;
}

Result<std::optional<WsMessage>> WebSocket::receive() {
  if (!impl_) return fail(websocket_error("the connection is closed"));
  Impl& self = *impl_;
  auto hand_out = [&self]() -> std::optional<WsMessage> {
    WsMessage message = std::move(self.inbox.front());
    self.inbox.pop_front();
    if (message.kind == WsMessageKind::Close) self.finish("the connection was closed");
    return message;
  };
  if (!self.inbox.empty()) return hand_out();
  if (self.ended) return fail(websocket_error(*self.ended));

  // This call ends at the read timeout or the deadline, whichever comes first.
  self.call_limit = self.deadline;
  if (self.read_timeout) {
    const auto by_timeout = Clock::now() + *self.read_timeout;
    if (!self.call_limit || by_timeout < *self.call_limit) self.call_limit = by_timeout;
  }
  for (;;) {
    self.timed_out = false;
    int received = self.ws.wslay_event_recv(self.context);
    bool flushed = self.flush();
    if (!self.inbox.empty()) {
      if (received != 0 || !flushed) self.ended = self.failure_reason("the connection failed");
      return hand_out();
    }
    if (self.read_stopped) {
      // The socket stays open: close() can still send the close frame.
      self.ended = "reading was stopped";
      return fail(websocket_error(*self.ended));
    }
    if (received != 0) {
      self.finish(self.failure_reason("the connection failed while receiving"));
      return fail(websocket_error(*self.ended));
    }
    if (self.ws.wslay_event_get_read_enabled(self.context) == 0) {
      // wslay stopped reading on a frame it refused and queued a close with the reason.
      self.finish(self.io_failure
                      ? *self.io_failure
                      : describe_protocol_failure(self.ws.wslay_event_get_status_code_sent(self.context)));
      return fail(websocket_error(*self.ended));
    }
    if (!flushed) {
      self.finish(self.failure_reason("the connection failed while sending"));
      return fail(websocket_error(*self.ended));
    }
    if (self.timed_out) return std::nullopt;
    // Otherwise only a control frame was handled (and answered): read on.
  }
}

Result<void> WebSocket::send_text(std::string_view text) {
  if (!impl_ || impl_->ended)
    return fail(websocket_error(impl_ ? *impl_->ended : "the connection is closed"));
  Impl& self = *impl_;
  wslay_event_msg message{};
  message.opcode = WSLAY_TEXT_FRAME;
  message.msg = reinterpret_cast<const uint8_t*>(text.data());
  message.msg_length = text.size();
  int queued = self.ws.wslay_event_queue_msg(self.context, &message);
  if (queued == WSLAY_ERR_NO_MORE_MSG) return fail(websocket_error("the connection is closing"));
  if (queued != 0) return fail(websocket_error("out of memory while sending a message"));
  if (!self.flush()) {
    self.finish(self.failure_reason("the connection failed while sending"));
    return fail(websocket_error(*self.ended));
  }
  return {};
}

bool WebSocket::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  if (!impl_) return false;
  if (!impl_->socket.set_read_timeout(timeout)) return false;
  impl_->read_timeout = timeout;
  impl_->socket_timeout = timeout;
  return true;
}

void WebSocket::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (impl_) impl_->deadline = deadline;
}

WsCutoff WebSocket::cutoff() {
  return WsCutoff(impl_ ? impl_->socket.read_stop() : ReadStop(nullptr));
}

Result<void> WebSocket::close() {
  if (!impl_ || !impl_->socket.is_open()) return {};
  Impl& self = *impl_;
  bool flushed = true;
  if (self.ws.wslay_event_get_close_sent(self.context) == 0) {
    // A close frame without status code or reason.
    self.ws.wslay_event_queue_close(self.context, 0, nullptr, 0);
    flushed = self.flush();
  }
  self.finish("the connection was closed");
  if (!flushed) return fail(websocket_error(self.failure_reason("sending the close frame failed")));
  return {};
}

}  // namespace tollvane::net
