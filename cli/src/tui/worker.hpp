#pragma once
// The live screen's errand thread: broker commands (orders, cancels, searches, quote
// subscriptions) take a network round trip, so they run here, one at a time in the order
// given, while the screen keeps drawing. Each job runs once; nothing is retried.

#include <functional>
#include <thread>

#include "tollvane/blocking_queue.hpp"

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

  BlockingQueue<std::function<void()>> jobs_;
  std::thread thread_;  // last: it runs on the members above
};

}  // namespace tollvane::cli::tui
