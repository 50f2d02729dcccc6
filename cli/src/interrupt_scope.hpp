#pragma once
// Catching Ctrl-C (SIGINT) and the other stop signals for a stretch of code that must finish
// in its own way: a question, a wait for an order's answer, a quote stream. While a scope
// lives, the signals only note that they came (and may wake a poll through a descriptor);
// when it goes, the handlers from before it come back.

#include <csignal>
#include <initializer_list>

namespace tollvane::cli {

class InterruptScope {
 public:
  // Ctrl-C, a supervisor's stop and a closed terminal.
  static constexpr std::initializer_list<int> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

  // Installs the handler for `signals` (at most three) and forgets any signal noted before.
  // No SA_RESTART: a blocking read returns EINTR. When `wake_fd` is not -1, every signal
  // also writes one byte to it.
  explicit InterruptScope(std::initializer_list<int> signals = kStopSignals, int wake_fd = -1);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Whether one of the signals came since the newest scope began.
  [[nodiscard]] static bool fired();
  // The number of the signal that came last, or 0.
  [[nodiscard]] static int signal_number();

 private:
  static constexpr int kMaxSignals = 3;
  int signals_[kMaxSignals] = {};
  struct sigaction previous_[kMaxSignals] = {};
  int count_ = 0;
  int previous_wake_fd_ = -1;
};

}  // namespace tollvane::cli
