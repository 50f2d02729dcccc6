#include "interrupt_scope.hpp"

#include <unistd.h>

#include <atomic>

namespace tollvane::cli {
namespace {

// Lock-free atomics: safe to touch from a signal handler and read from any thread.
std::atomic<int> g_signal{0};
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_interrupt_signal(int number) {
  g_signal.store(number);
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char byte = 's';
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
}

}  // namespace

InterruptScope::InterruptScope(std::initializer_list<int> signals, int wake_fd) {
  g_signal.store(0);
  previous_wake_fd_ = g_wake_fd.exchange(wake_fd);
  struct sigaction action {};
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int number : signals) {
    if (count_ == kMaxSignals) break;
    signals_[count_] = number;
    ::sigaction(number, &action, &previous_[count_]);
    ++count_;
  }
}

InterruptScope::~InterruptScope() {
  // In reverse order, so that a signal named twice gets back its handler from before.
  for (int i = count_ - 1; i >= 0; --i) ::sigaction(signals_[i], &previous_[i], nullptr);
  g_wake_fd.store(previous_wake_fd_);
}

bool InterruptScope::fired() {
  return g_signal.load() != 0;
}

int InterruptScope::signal_number() {
  return g_signal.load();
}

}  // namespace tollvane::cli
