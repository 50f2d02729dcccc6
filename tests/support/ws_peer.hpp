#pragma once
// The server side of a WebSocket for tests: answering the upgrade, writing unmasked
// frames (whole, split, or with any header), and reading the client's masked frames.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "loopback_server.hpp"

namespace tollvane::test {

inline constexpr std::uint8_t kOpContinuation = 0x0;
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpClose = 0x8;
inline constexpr std::uint8_t kOpPing = 0x9;
inline constexpr std::uint8_t kOpPong = 0xA;

// A server frame (unmasked). `announced_length` overrides the payload length written in
// the header (to announce more than is sent).
std::string server_frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                         std::optional<std::uint64_t> announced_length = std::nullopt);

// A close frame with a status code and reason.
std::string server_close_frame(std::uint16_t code, std::string_view reason);

struct ClientFrame {
  std::uint8_t opcode = 0;
  bool fin = false;
  bool masked = false;
  std::string payload;  // unmasked
};

// The next frame from the client; nullopt when the connection ends first.
std::optional<ClientFrame> read_client_frame(ServerConnection& connection);

// Reads the upgrade request head (returned, up to and including the empty line) and
// answers "101 Switching Protocols" with the right accept key, or `accept_override`,
// followed in the same write by `trailing` bytes.
std::optional<std::string> accept_upgrade(ServerConnection& connection, std::string_view trailing = {},
                                          std::optional<std::string> accept_override = std::nullopt);

// The value of header `name` in a request or response head, matched without regard to case.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

}  // namespace tollvane::test
