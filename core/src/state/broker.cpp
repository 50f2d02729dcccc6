/*
 * Supplies BrokerHandle's plain answers and the bounded shutdown of a stream. Quote subscriptions
 * and history requests succeed without doing anything, and positions and orders come back as empty
 * lists. Fills, short locates and cancelling all orders fail with a message instead. end_stream
 * stands apart: it asks the reader thread to stop, drains its events until the sender is gone,
 * then joins or releases the thread.
 */
#include "tollvane/broker.hpp"

namespace tollvane {
namespace {
Error short_locate_unsupported() {
  return Error::http("Short locate not supported");
}
}  // namespace

Result<void> BrokerHandle::subscribe_quotes(const std::vector<std::string>&) {
  return {};
}
Result<std::vector<Position>> BrokerHandle::get_positions() {
  return std::vector<Position>{};
}
Result<std::vector<Order>> BrokerHandle::get_orders() {
  return std::vector<Order>{};
}
Result<void> BrokerHandle::unsubscribe_quotes(const std::vector<std::string>&) {
  return {};
}
Result<void> BrokerHandle::request_order_history(std::int64_t, std::int64_t) {
  return {};
}
Result<std::vector<Fill>> BrokerHandle::get_fills(std::int64_t, std::int64_t) {
  return fail(Error::http("Fills not supported"));
}
Result<void> BrokerHandle::request_short_locate(const std::string&, std::int64_t) {
  return fail(short_locate_unsupported());
}
Result<void> BrokerHandle::accept_short_locate(const std::string&) {
  return fail(short_locate_unsupported());
}
Result<void> BrokerHandle::decline_short_locate(const std::string&) {
  return fail(short_locate_unsupported());
}
Result<void> BrokerHandle::offers_short_locates() const {
  return fail(short_locate_unsupported());
}
void BrokerHandle::disconnect() {}
std::optional<std::string> BrokerHandle::cannot_cancel(const Order& /*order*/) const {
  return std::nullopt;
}

bool end_stream(StreamStart stream, ReaderEnd end, std::chrono::milliseconds bound) {
  // Without a thread and without a stop the producers are not the stream's own threads
  // (a test's fake channel): there is nothing to end or wait for.
  if (!stream.thread.joinable() && !stream.thread.stoppable()) return true;
  stream.thread.stop();
  // One deadline covers the whole loop, so a steady flow of events cannot stretch the wait beyond
  // `bound`.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool gone = false;
  while (!gone) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // Events still arriving are taken and dropped. Only Disconnected shows that the producers are
    // gone; after a timeout the loop comes round and leaves at the deadline.
    auto event = stream.events.recv_timeout(left);
    gone = !event && event.error() == RecvError::Disconnected;
  }
  if (gone && end == ReaderEnd::Join) {
    // The reader thread's last step was letting go of its sender: the join returns at once.
    stream.thread.join();
  } else {
    // Joining a thread that has not let go could block past `bound`, so it is released.
    stream.thread.release();
  }
  return gone;
}

OrderCheck BrokerHandle::check_order(const OrderTicket&) {
  return OrderCheck{.verdict = OrderCheck::Verdict::Unavailable,
                    .figures = {},
                    .reason = "this broker offers no order check"};
}
Result<void> BrokerHandle::cancel_all_orders() {
  return fail(Error::config("Cancelling all orders at once is not offered by this broker"));
}

}  // namespace tollvane
