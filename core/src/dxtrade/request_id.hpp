#pragma once
// Request ids in the form the platform's web client gives orders and position closes:
// "gwt-uid-{NNNN}-{suffix}", NNNN drawn from a fresh random version-4 UUID.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tollvane::dxtrade {

using Uuid = std::array<std::uint8_t, 16>;

// A random version-4 UUID from the kernel's random source (getrandom(2)).
Uuid random_uuid_v4();

// The usual lower-case hyphenated text form (36 characters).
std::string uuid_text(const Uuid& uuid);

// The UUID read as an unsigned 128-bit big-endian integer, modulo 9000, plus 1000: a
// number from 1000 to 9999.
int request_number(const Uuid& uuid);

// "gwt-uid-{number}-{suffix}" with the number of a new UUID.
std::string make_request_id(std::string_view suffix);

}  // namespace tollvane::dxtrade
