#pragma once
// Decoding of incoming messages: pure functions from a message's fields to its struct, at
// the server version negotiated for the connection (187..200).

#include <optional>
#include <span>
#include <string_view>

#include "tollvane/error.hpp"
#include "tws/messages.hpp"

namespace tollvane::tws {

// Decodes one message; fields[0] is the message id. Gives the message, nothing for a
// message id this client does not handle (to be skipped), or an error for a malformed
// message. Fields after the last one of the layout are ignored: TWS may add fields.
Result<std::optional<Incoming>> decode_message(std::span<const std::string_view> fields, int server_version);

}  // namespace tollvane::tws
