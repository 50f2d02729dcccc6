#include "tws/pacer.hpp"

#include <algorithm>

namespace tollvane::tws {

Pacer::Clock::time_point Pacer::reserve(Clock::time_point now) {
  if (max_messages_ == 0) return now;  // no limit
  Clock::time_point at = now;
  if (sent_.size() == max_messages_) {
    // The oldest of the last max_messages_ sends must have left the window.
    at = std::max(now, sent_.front() + window_);
    sent_.pop_front();
  }
  // Send times never go backwards, so the deque stays ordered.
  if (!sent_.empty()) at = std::max(at, sent_.back());
  sent_.push_back(at);
  return at;
}

}  // namespace tollvane::tws
