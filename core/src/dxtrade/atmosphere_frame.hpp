#pragma once
// Cutting one Atmosphere text frame into its pieces.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/messages.hpp"

namespace tollvane::dxtrade {

// What one Atmosphere frame held: the connection's tracking id when the frame announced
// it, and the messages of its JSON envelopes in frame order.
struct AtmosphereFrame {
  std::optional<std::string> tracking_id;
  std::vector<DxTradeMessage> messages;
};

// Cuts one text frame into its pieces (length prefixes, the tracking id, JSON envelopes)
// and decodes every envelope. Never fails: pieces it cannot use are dropped, with a debug
// line.
AtmosphereFrame parse_atmosphere_frame(std::string_view frame);

// The same, but every envelope's end is found by walking its brackets, never taken from
// the length its prefix announces: what parse_atmosphere_frame must always agree with.
AtmosphereFrame parse_atmosphere_frame_by_brackets(std::string_view frame);

}  // namespace tollvane::dxtrade
