#pragma once
// The quick way through the push channel's most frequent envelope: a QUOTE written the way
// the platform writes it ({"type":"QUOTE","body":[{"symbol":…,"bid":…,…},…]}) is read in
// one pass with simdjson's On-Demand API, without building a document or reading records
// member by member. Anything else (another layout, an unknown or repeated member, a value
// of another type, a malformed text) is left to the general decoder, which gives the same
// message for every envelope this one takes.

#include <optional>
#include <string_view>

#include "dxtrade/messages.hpp"

namespace tollvane::dxtrade {

// The QUOTE message of `envelope_json`, or nullopt when the general decoder must read it.
std::optional<message::Quotes> read_plain_quote_envelope(std::string_view envelope_json);

}  // namespace tollvane::dxtrade
