#pragma once
// One JSON envelope of the push channel ({"type", "accountId", "body"}) into its typed message.

#include <string_view>

#include "dxtrade/messages.hpp"
#include "tollvane/error.hpp"

namespace tollvane::dxtrade {

// Decodes the text of one JSON envelope and converts it into its message (writing the
// "[ws] Got message" debug line first). Fails only when the text is not an envelope.
// Plain QUOTE envelopes take a quicker reader (dxtrade/quote_envelope.hpp) when no debug
// line is due.
Result<DxTradeMessage> decode_envelope_message(std::string_view envelope_json);

// The same, always through the general decoder: the reference the quick reader must match.
Result<DxTradeMessage> decode_envelope_message_in_full(std::string_view envelope_json);

}  // namespace tollvane::dxtrade
