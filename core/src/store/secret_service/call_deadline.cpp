#include "store/secret_service/call_deadline.hpp"

namespace tollvane {

CallDeadline::CallDeadline(const LibsecretLibrary& lib, std::chrono::milliseconds limit)
    : lib_(lib), cancellable_(lib.cancellable_new()) {
  watchdog_ = std::thread([this, limit] {
    std::unique_lock lock(mutex_);
    if (finished_signal_.wait_for(lock, limit, [this] { return finished_; })) return;
    expired_.store(true);
    // GCancellable may be cancelled from any thread; the call returns in its own.
    lib_.cancellable_cancel(cancellable_);
  });
}

CallDeadline::~CallDeadline() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_signal_.notify_one();
  watchdog_.join();
  lib_.object_unref(cancellable_);
}

}  // namespace tollvane
