#pragma once
// A pipe the other threads and the signal handler write to, so the screen's thread can sleep
// in poll() on the keyboard and on news at once.

#include <atomic>

namespace tollvane::cli::tui {

class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  [[nodiscard]] bool ok() const { return fds_[0] >= 0; }
  [[nodiscard]] int read_end() const { return fds_[0]; }
  [[nodiscard]] int write_end() const { return fds_[1]; }

  // From any thread, after the news is where the screen's thread will look for it.
  void wake();
  // By the screen's thread when the read end is readable, before it looks at the news.
  void drain();

 private:
  int fds_[2] = {-1, -1};
  // A byte is in the pipe or on its way: later wakes need not write another.
  std::atomic<bool> pending_{false};
};

}  // namespace tollvane::cli::tui
