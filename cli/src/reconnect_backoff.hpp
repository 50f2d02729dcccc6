#pragma once
// How long a front end waits before it connects again after losing its session: the live
// screen's feed and the long-running commands share the one rule.

#include <chrono>

namespace tollvane::cli {

// The wait before reconnection attempt `attempt` (1, 2, ...): 1 s doubling up to 30 s, times a
// jitter factor `jitter` in [0.8, 1.2] (drawn by the caller), never above 30 s.
std::chrono::milliseconds backoff_delay(int attempt, double jitter);

}  // namespace tollvane::cli
