/*
 * Speaks the server's half of the WebSocket protocol over a ServerConnection. accept_upgrade must
 * run first, since it consumes the HTTP request head; after that read_client_frame can start at a
 * frame boundary. The server_frame functions only build bytes, which the caller writes whole or in
 * pieces.
 */
#include "ws_peer.hpp"

#include <strings.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tollvane::test {
namespace {

// Computed here on its own, so that the client's computation is checked against it.
std::string expected_accept(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // The 20 digest bytes become 28 base64 characters, and EVP_EncodeBlock adds a terminating zero,
  // so 32 bytes are enough.
  unsigned char encoded[32] = {};
  int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace

std::string server_frame(std::uint8_t opcode, std::string_view payload, bool fin,
                         std::optional<std::uint64_t> announced_length) {
  // Only the header follows the announced length: 10 announced with a 3-byte payload leaves the
  // client waiting for 7 more bytes.
  std::uint64_t length = announced_length.value_or(payload.size());
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  // Lengths up to 125 fit in the second byte; 126 and 127 there mark a 2-byte or 8-byte big-endian
  // length. A length of 300 is written as 126, 1, 44.
  if (length < 126) {
    frame.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  frame.append(payload);
  return frame;
}

std::string server_close_frame(std::uint16_t code, std::string_view reason) {
  std::string payload;
  // The code goes first in network byte order: 1000 becomes 0x03 0xE8.
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return server_frame(kOpClose, payload);
}

// Reads exactly one frame and leaves later bytes for the next call. An unmasked frame is returned
// too, with `masked` false, so the test has to check that flag; fragments are not joined.
std::optional<ClientFrame> read_client_frame(ServerConnection& connection) {
  auto head = connection.read_exact(2);
  if (!head) return std::nullopt;
  ClientFrame frame;
  auto first = static_cast<unsigned char>((*head)[0]);
  auto second = static_cast<unsigned char>((*head)[1]);
  frame.fin = (first & 0x80) != 0;
  frame.opcode = first & 0x0F;
  frame.masked = (second & 0x80) != 0;
  std::uint64_t length = second & 0x7F;
  if (length == 126 || length == 127) {
    auto extended = connection.read_exact(length == 126 ? 2 : 8);
    if (!extended) return std::nullopt;
    length = 0;
    // The cast stops bytes from 0x80 up from being sign-extended and spoiling the higher bits.
    for (char byte : *extended) length = (length << 8) | static_cast<unsigned char>(byte);
  }
  std::string mask;
  if (frame.masked) {
    auto read = connection.read_exact(4);
    if (!read) return std::nullopt;
    mask = *read;
  }
  auto payload = connection.read_exact(length);
  if (!payload) return std::nullopt;
  if (frame.masked) {
    // The four mask bytes repeat, so payload byte 5 is combined with mask byte 1.
    for (std::size_t i = 0; i < payload->size(); ++i)
      (*payload)[i] = static_cast<char>((*payload)[i] ^ mask[i % 4]);
  }
  frame.payload = std::move(*payload);
  return frame;
}

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    auto colon = line.find(':');
    // The colon must stand right after a name of equal length, so a longer header sharing the
    // prefix does not match; lines without a colon, such as a status line, fail here too.
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end + 2;
  }
  return std::nullopt;
}

std::optional<std::string> accept_upgrade(ServerConnection& connection, std::string_view trailing,
                                          std::optional<std::string> accept_override) {
  auto head = connection.read_until("\r\n\r\n");
  if (!head) return std::nullopt;
  std::string accept =
      accept_override.value_or(expected_accept(header_value(*head, "Sec-WebSocket-Key").value_or("")));
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: " +
      accept + "\r\n\r\n";
  answer.append(trailing);
  if (!connection.write(answer)) return std::nullopt;
  return head;
}

}  // namespace tollvane::test
