#include "tws/item_queue.hpp"

namespace tollvane::tws::detail {

void ItemQueue::push(Incoming item) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;  // nothing arrives after the end
    items_.push_back(std::move(item));
  }
  ready_.notify_all();
}

void ItemQueue::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  ready_.notify_all();
}

void ItemQueue::finish_with_error(Error error) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
  }
  ready_.notify_all();
}

bool ItemQueue::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

Next ItemQueue::pop_locked() {
  if (!items_.empty()) {
    Incoming item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  if (!finished_) return std::unexpected(NoItem{NoItem::Why::Empty, std::nullopt});
  if (error_) {
    NoItem failed{NoItem::Why::Failed, std::move(error_)};
    error_.reset();
    return std::unexpected(std::move(failed));
  }
  return std::unexpected(NoItem{NoItem::Why::Ended, std::nullopt});
}

Next ItemQueue::pop_wait() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !items_.empty() || finished_; });
  return pop_locked();
}

Next ItemQueue::pop_now() {
  std::lock_guard lock(mutex_);
  return pop_locked();
}

Next ItemQueue::pop_wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [this] { return !items_.empty() || finished_; });
  return pop_locked();
}

}  // namespace tollvane::tws::detail
