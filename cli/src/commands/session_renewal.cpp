/*
 * Replaces an ended broker session by calling the given connector again after a growing, jittered
 * delay. Each delay is slept in short slices so that the caller's stop test is heard soon. The
 * first session obtained is handed to the caller; a stop, the last failed attempt or a refusal by
 * the live-account guard gives nothing.
 */
#include "commands/session_renewal.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "reconnect_backoff.hpp"
#include "tollvane/log.hpp"

namespace tollvane::cli {
namespace {

constexpr std::chrono::milliseconds kStopCheck{100};

// Waits `delay`, looking at `stopped` every kStopCheck; false when it said stop.
bool wait_unless_stopped(std::chrono::milliseconds delay, const SessionRenewal::Stopped& stopped) {
  const auto end = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < end) {
    if (stopped()) return false;
    // The last slice is cut to what is left: a 250 ms delay sleeps 100, 100 and 50 ms. If the
    // deadline passes meanwhile, the negative duration makes the sleep return at once.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kStopCheck, end - std::chrono::steady_clock::now()));
  }
  // Catches a stop that came during the last slice, before another login starts.
  return !stopped();
}

}  // namespace

// Only a reference to `config` is kept, so the caller's object must outlive this one.
SessionRenewal::SessionRenewal(const Config& config, Connector connector)
    : config_(config), connector_(std::move(connector)), random_(std::random_device{}()) {}

std::optional<BrokerSession> SessionRenewal::renew(std::string_view why, const Stopped& stopped) {
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  log::line("The session ended ({}); logging in again.\n", why);
  int attempt = 1;
  for (; attempt <= kAttempts; ++attempt) {
    const auto delay = backoff_delay(attempt, jitter(random_));
    log::progress("Logging in again in {:.1f} s (attempt {} of {})...\n", delay.count() / 1000.0, attempt,
                  kAttempts);
    if (!wait_unless_stopped(delay, stopped)) return std::nullopt;
    auto session = connector_(config_);
    if (session) {
      log::progress("Logged in again.\n");
      return std::move(*session);
    }
    log::line("Logging in again failed: {}\n", session.error().to_string());
    // The live-account guard refuses every attempt alike.
    if (session.error().kind == Error::Kind::LiveAccountGuard) break;
  }
  // A loop that ran out leaves `attempt` at 4, so it is capped to 3; after the guard's break it is
  // already the number made, such as 1.
  const int made = std::min(attempt, kAttempts);
  log::line("Giving up: no new session after {} attempt{}.\n", made, made == 1 ? "" : "s");
  return std::nullopt;
}

}  // namespace tollvane::cli
