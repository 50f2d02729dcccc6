#pragma once
// The queue behind one subscription. The reader thread pushes decoded messages and finally
// ends it (cleanly or with an error); the subscription's owner takes items out, blocking or
// not. Pushing never blocks. Once ended, queued items are still handed out, then the error
// (once), then "ended" for ever.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include "tollvane/error.hpp"
#include "tws/messages.hpp"

namespace tollvane::tws {

// Why a subscription handed out no item.
struct NoItem {
  enum class Why {
    Empty,   // try_next / next_for only: nothing has arrived (yet)
    Ended,   // the stream is over: its request finished, or the connection closed
    Failed,  // the request failed; `error` says why (given once, then Ended)
  };
  Why why = Why::Ended;
  std::optional<Error> error;

  [[nodiscard]] bool empty() const { return why == Why::Empty; }
  [[nodiscard]] bool ended() const { return why == Why::Ended; }
  [[nodiscard]] bool failed() const { return why == Why::Failed; }
};

// One step of a subscription: the next message, or why there is none.
using Next = std::expected<Incoming, NoItem>;

namespace detail {

class ItemQueue {
 public:
  void push(Incoming item);
  // Ends the stream after the items already queued; a second end changes nothing.
  void finish();
  void finish_with_error(Error error);
  [[nodiscard]] bool finished() const;

  Next pop_wait();
  Next pop_now();
  Next pop_wait_for(std::chrono::milliseconds timeout);

 private:
  Next pop_locked();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Incoming> items_;
  bool finished_ = false;
  std::optional<Error> error_;
};

}  // namespace detail
}  // namespace tollvane::tws
