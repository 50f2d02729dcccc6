#pragma once
// Waiting for the broker's word on what was sent, on the session's event stream: the
// order's own record in an Orders event, or a rejection for it. Every wait has its
// deadline, and Ctrl-C (while an InterruptGuard lives) ends it early.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tollvane/broker.hpp"

namespace tollvane::cli {

struct Acknowledgement {
  enum class Outcome { Accepted, Rejected, Ended, NoWord, Interrupted };
  Outcome outcome = Outcome::NoWord;
  std::optional<Order> order;  // the broker's record of the order, when one came
  std::string status;          // its status ("WORKING", "FILLED", "REJECTED", ...); may be empty
  std::string reason;          // the rejection reason, when one came
  // Rejections of the same symbol that arrived while waiting and could not be tied to this
  // order (another order of the instrument, perhaps another session's): shown, never taken
  // as this order's fate.
  std::vector<event::OrderRejection> other_rejections;
};

// Statuses that mean the broker took the order.
bool is_accepted_status(const std::string& status);

// Statuses that mean the order was filled whole.
bool is_filled_status(const std::string& status);

// The event stream of a started session, applied to the session's state as it is read.
// It owns the stream: its end stops the stream's threads and joins them (end_stream).
class EventWatch {
 public:
  EventWatch(StreamStart stream, AppState& state)
      : stream_(std::make_unique<StreamStart>(std::move(stream))), state_(state) {}
  EventWatch(EventWatch&&) noexcept = default;
  EventWatch& operator=(EventWatch&&) = delete;
  ~EventWatch() {
    if (stream_) end_stream(std::move(*stream_), ReaderEnd::Join);
  }

  // Reads events until `done` (asked after each event has been applied, with that event)
  // says so, the deadline passes, the stream ends or Ctrl-C. The deadline is read again
  // after every event, so `done` may bring it closer.
  enum class End { Done, Deadline, StreamEnded, Interrupted };
  End watch(const std::chrono::steady_clock::time_point& deadline,
            const std::function<bool(const BrokerEvent&)>& done);

  [[nodiscard]] const AppState& state() const { return state_; }

 private:
  std::unique_ptr<StreamStart> stream_;  // null once moved from
  AppState& state_;
};

// Waits for the word on the order that `sent` identifies (its symbol is `symbol`). A
// rejection decides the order's fate only when it names the order: by the id it was sent
// with, or by the order code or order id of the order's own record. With `until_filled`
// (a market order) an accepted order is waited on until it is filled or ends; when the
// wait ends first, the outcome is Accepted with the last status heard.
Acknowledgement wait_for_order(EventWatch& watch, const SubmittedOrder& sent, const std::string& symbol,
                               std::chrono::milliseconds wait, bool until_filled = false);

}  // namespace tollvane::cli
