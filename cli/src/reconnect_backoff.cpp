/*
 * Computes a reconnection wait from the attempt number and jitter, keeping no state between calls.
 */
#include "reconnect_backoff.hpp"

#include <algorithm>

namespace tollvane::cli {
namespace {

constexpr std::chrono::milliseconds kFirstDelay{1'000};
constexpr std::chrono::milliseconds kLongestDelay{30'000};

}  // namespace

std::chrono::milliseconds backoff_delay(int attempt, double jitter) {
  auto base = kFirstDelay;
  // Attempt 6 reaches 32 s, cut to 30 s below; stopping there keeps large attempts from
  // overflowing.
  for (int i = 1; i < attempt && base < kLongestDelay; ++i) base *= 2;
  base = std::min(base, kLongestDelay);
  const auto jittered =
      std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base.count()) * jitter));
  // Capped again, since 30 s times 1.2 would be 36 s.
  return std::min(jittered, kLongestDelay);
}

}  // namespace tollvane::cli
