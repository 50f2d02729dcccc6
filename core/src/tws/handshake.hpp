#pragma once
// The opening of a TWS API session, as pure functions of bytes: the client's greeting and
// the reading of the server's answer (server version and connection time).

#include <span>
#include <string>
#include <string_view>

#include "tollvane/error.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws {

// "API\0", not length-prefixed, then the length-prefixed version range "v<min>..<max>"
// without a NUL ("v<min>" alone when both are equal), followed by a blank and the connect
// options when there are any (e.g. "+PACEAPI").
std::string client_greeting(std::string_view connect_options = "", int min_version = MIN_SERVER_VERSION,
                            int max_version = MAX_SERVER_VERSION);

struct ServerHello {
  int server_version = 0;
  std::string connection_time;
};

// Whether a message's fields have the shape of the server's answer (two fields). The
// gateway may send other messages first; those are skipped until this one arrives.
bool looks_like_server_hello(std::span<const std::string_view> fields);

// Reads the answer and checks that the server version lies in MIN..MAX_SERVER_VERSION.
Result<ServerHello> read_server_hello(std::span<const std::string_view> fields);

}  // namespace tollvane::tws
