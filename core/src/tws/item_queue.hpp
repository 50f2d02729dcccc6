#pragma once
// The queue behind one subscription. The reader thread pushes decoded messages and finally
// ends it (cleanly or with an error); the subscription's owner takes items out, blocking or
// not. Pushing never blocks. Once ended, queued items are still handed out, then the error
// (once), then "ended" for ever.

#include <chrono>
#include <expected>
#include <optional>

#include "tollvane/blocking_queue.hpp"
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

// A subscription's BlockingQueue: the end's reason is the error the request failed with.
class ItemQueue {
 public:
  void push(Incoming item) { queue_.push(std::move(item)); }
  // Ends the stream after the items already queued; a second end changes nothing.
  void finish() { queue_.end(); }
  void finish_with_error(Error error) { queue_.end(std::move(error)); }
  [[nodiscard]] bool finished() const { return queue_.ended(); }

  Next pop_wait() { return next(queue_.pop_wait()); }
  Next pop_now() { return next(queue_.pop_now()); }
  Next pop_wait_for(std::chrono::milliseconds timeout) { return next(queue_.pop_wait_for(timeout)); }

 private:
  using Queue = BlockingQueue<Incoming, Error>;
  static Next next(Queue::Popped popped);

  Queue queue_;
};

}  // namespace detail
}  // namespace tollvane::tws
