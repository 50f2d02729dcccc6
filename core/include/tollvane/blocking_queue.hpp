#pragma once
// A queue between threads that consumers block on. Producers push without ever blocking;
// a consumer pops without waiting, waiting, or waiting at most a while. Either side can
// stop the traffic:
//   - end(): no more items will come. The items already queued are still handed out,
//     then "ended" for ever. An end may carry a reason (the error a stream failed with),
//     which the first pop that finds the queue ended and drained hands out, once.
//   - abandon(): the consumer is gone. Pushes are refused from then on, which is how
//     producers learn that nobody listens, and the queued items are dropped.
// Both Channel (tollvane/channel.hpp) and the TWS subscriptions are this queue; the
// reason type is what tells them apart (a channel's end has none).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tollvane {

template <typename T, typename EndReason = std::monostate>
class BlockingQueue {
 public:
  // Why a pop handed out no item.
  struct NoItem {
    bool ended = true;  // false: nothing is queued yet
    // Once only: the reason the queue was ended with.
    std::optional<EndReason> reason;
  };
  using Popped = std::expected<T, NoItem>;

  // Queues `value`; false (and the value dropped) once the queue is ended or abandoned.
  bool push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (ended_ || abandoned_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify_all();
    return true;
  }

  // No more items will come. Only the first end counts: a later one changes nothing.
  void end(std::optional<EndReason> reason = std::nullopt) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      reason_ = std::move(reason);
    }
    ready_.notify_all();
  }

  // The consumer is gone: later pushes are refused, the queued items dropped.
  void abandon() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      dropped.swap(items_);  // destroyed outside the lock
    }
  }

  [[nodiscard]] bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  [[nodiscard]] bool abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  Popped pop_now() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Waits until an item is queued or the queue has ended.
  Popped pop_wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || ended_; });
    return pop_locked();
  }

  // As pop_wait, giving up after `timeout` (then NoItem with `ended` false).
  template <typename Rep, typename Period>
  Popped pop_wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return !items_.empty() || ended_; });
    return pop_locked();
  }

 private:
  Popped pop_locked() {
    if (!items_.empty()) {
      T item = std::move(items_.front());
      items_.pop_front();
      return item;
    }
    if (!ended_) return std::unexpected(NoItem{false, std::nullopt});
    NoItem ended{true, std::move(reason_)};
    reason_.reset();
    return std::unexpected(std::move(ended));
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool ended_ = false;
  bool abandoned_ = false;
  std::optional<EndReason> reason_;
};

}  // namespace tollvane
