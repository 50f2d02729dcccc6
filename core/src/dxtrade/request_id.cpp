#include "dxtrade/request_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <random>

#include <fmt/format.h>

namespace tollvane::dxtrade {
namespace {

void fill_random(Uuid& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;  // no getrandom (very old kernel, seccomp): fall back below
    }
  }
  if (filled == bytes.size()) return;
  std::random_device device;
  for (std::size_t i = filled; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(device());
}

}  // namespace

Uuid random_uuid_v4() {
  Uuid uuid{};
  fill_random(uuid);
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::string uuid_text(const Uuid& u) {
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

int request_number(const Uuid& uuid) {
  // Horner's rule over the big-endian bytes keeps the remainder small, so no 128-bit
  // arithmetic is needed: (r * 256 + b) mod 9000 at every step.
  unsigned remainder = 0;
  for (std::uint8_t byte : uuid) remainder = (remainder * 256 + byte) % 9000;
  return static_cast<int>(remainder) + 1000;
}

std::string make_request_id(std::string_view suffix) {
  return fmt::format("gwt-uid-{}-{}", request_number(random_uuid_v4()), suffix);
}

}  // namespace tollvane::dxtrade
