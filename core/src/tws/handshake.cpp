/*
 * Builds the client's opening bytes and validates the gateway's reply. The shape test looks at the
 * field count alone, so a two-field message of another kind is refused only when its first field
 * is read as a version.
 */
#include "tws/handshake.hpp"

#include <charconv>

#include <fmt/format.h>

#include "tws/errors.hpp"
#include "tws/framing.hpp"

namespace tollvane::tws {

std::string client_greeting(std::string_view connect_options, int min_version, int max_version) {
  std::string range = min_version == max_version ? fmt::format("v{}", min_version)
                                                 : fmt::format("v{}..{}", min_version, max_version);
  if (!connect_options.empty()) {
    range += ' ';
    range += connect_options;
  }
  // The explicit length 4 keeps the NUL, which a plain C string would lose. Only the range is
  // framed: "v100..200" follows as the length bytes 0 0 0 9 and its nine characters.
  return std::string("API\0", 4) + frame(range);
}

bool looks_like_server_hello(std::span<const std::string_view> fields) {
  return fields.size() == 2;
}

Result<ServerHello> read_server_hello(std::span<const std::string_view> fields) {
  if (fields.size() != 2) {
    return fail(protocol_error(
        fmt::format("the gateway's handshake answer has {} fields instead of 2", fields.size())));
  }
  int version = 0;
  const std::string_view text = fields[0];
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
  // from_chars stops without an error at the first non-digit, so the end check is what refuses
  // "200x"; empty text fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail(protocol_error(fmt::format(
        "the gateway's handshake answer carries {:?} where the server version belongs", text.substr(0, 40))));
  }
  // Tested before the range, or a redirect would be reported as a server that is too old.
  if (version < 0) {
    // A negative version asks the client to reconnect elsewhere (host:port in field 2).
    return fail(protocol_error(
        fmt::format("the gateway asked to redirect the connection to {:?}, which this client does not follow",
                    fields[1])));
  }
  if (version < MIN_SERVER_VERSION || version > MAX_SERVER_VERSION) {
    return fail(protocol_error(fmt::format(
        "the gateway answered with server version {}, outside the range {}..{} that this client speaks{}",
        version, MIN_SERVER_VERSION, MAX_SERVER_VERSION,
        version < MIN_SERVER_VERSION ? " (update TWS/IB Gateway to release 10.30 or later)" : "")));
  }
  return ServerHello{version, std::string(fields[1])};
}

}  // namespace tollvane::tws
