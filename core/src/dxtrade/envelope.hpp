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

// While one lives on a thread, the messages decoded there are the platform's replay of what
// happened before this connection (the initial snapshot): an order rejection among them is
// history, so its "[ws] ORDER REJECTED" line goes to the debug output only.
class ReplayedHistory {
 public:
  ReplayedHistory();
  ~ReplayedHistory();
  ReplayedHistory(const ReplayedHistory&) = delete;
  ReplayedHistory& operator=(const ReplayedHistory&) = delete;

 private:
  bool outer_;
};

}  // namespace tollvane::dxtrade
