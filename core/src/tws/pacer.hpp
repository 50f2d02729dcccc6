#pragma once
// The send-rate limit towards the gateway. TWS disconnects a client that sends more than
// 50 messages a second; the pacer hands out send times so that no window of the given
// length ever holds more than the given number of messages. Requests beyond the limit
// simply get a later time and wait their turn. Pure bookkeeping: the caller passes the
// clock's reading and does the waiting.

#include <chrono>
#include <cstddef>
#include <deque>

namespace tollvane::tws {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  Pacer(std::size_t max_messages, Clock::duration window) : max_messages_(max_messages), window_(window) {}

  // The earliest moment, not before `now`, at which one more message may go out; the
  // message counts as sent at that moment.
  Clock::time_point reserve(Clock::time_point now);

 private:
  std::size_t max_messages_;
  Clock::duration window_;
  std::deque<Clock::time_point> sent_;  // the last max_messages_ send times, oldest first
};

}  // namespace tollvane::tws
