#pragma once
// A time limit for one libsecret operation. libsecret's synchronous calls wait for each
// D-Bus reply as long as the bus's default time-out (25 s) and take no time-out of their
// own; a Secret Service that owns its name but never answers would hold every call that
// long, several times over. Each call does take a GCancellable, and cancelling it from
// another thread ends the call at once (with G_IO_ERROR_CANCELLED): a watchdog thread
// cancels it when the limit has passed. Unlike a time-out per D-Bus call, this bounds the
// whole operation, however many calls libsecret makes for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/secret_service/libsecret_library.hpp"

namespace tollvane {

class CallDeadline {
 public:
  CallDeadline(const LibsecretLibrary& lib, std::chrono::milliseconds limit);
  // Stops the watchdog (at once when the call has ended) and drops the cancellable.
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // For the libsecret call; valid while this object lives.
  [[nodiscard]] GCancellable* cancellable() const { return cancellable_; }
  // Whether the limit passed and the call was cancelled.
  [[nodiscard]] bool expired() const { return expired_.load(); }

 private:
  const LibsecretLibrary& lib_;
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable finished_signal_;
  bool finished_ = false;
  std::atomic<bool> expired_{false};
  std::thread watchdog_;  // last: starts once the rest is ready
};

}  // namespace tollvane
