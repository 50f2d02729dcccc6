#pragma once
// The live screen's errand thread: broker commands (orders, cancels, searches, quote
// subscriptions) take a network round trip, so they run here, one at a time in the order
// given, while the screen keeps drawing. Each job runs once; nothing is retried.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tollvane::cli::tui {

class Worker {
 public:
  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void submit(std::function<void()> job);
  // Lets the running job finish, drops the queued ones and joins the thread.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tollvane::cli::tui
