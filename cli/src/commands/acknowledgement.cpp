#include "commands/acknowledgement.hpp"

#include <algorithm>
#include <variant>

#include "confirmation.hpp"

namespace tollvane::cli {
namespace {

// How often the wait looks at Ctrl-C.
constexpr std::chrono::milliseconds kSlice{100};
// After a rejected order shows up without its reason, how long the reason may take.
constexpr std::chrono::milliseconds kReasonGrace{1500};

bool matches(const Order& order, const SubmittedOrder& sent) {
  switch (sent.key_kind) {
    case SubmittedOrder::Key::ClientOrderId:
      return order.clientOrderId == sent.key;
    case SubmittedOrder::Key::OrderId:
      break;
  }
  return order.orderId == sent.key;
}

bool is_final_status(const std::string& status) {
  return status == "CANCELED" || status == "CANCELLED" || status == "EXPIRED";
}

}  // namespace

bool is_accepted_status(const std::string& status) {
  static constexpr const char* kAccepted[] = {"WORKING",          "FILLED",       "COMPLETED",
                                              "PARTIALLY_FILLED", "PARTIAL_FILL", "PARTIALLY_FILLED_WORKING"};
  return std::any_of(std::begin(kAccepted), std::end(kAccepted), [&](const char* s) { return status == s; });
}

EventWatch::End EventWatch::watch(const std::chrono::steady_clock::time_point& deadline,
                                  const std::function<bool(const BrokerEvent&)>& done) {
  while (true) {
    if (InterruptGuard::interrupted()) return End::Interrupted;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return End::Deadline;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    auto event = stream_->events.recv_timeout(std::min(left, kSlice));
    if (!event) {
      if (event.error() == RecvError::Disconnected) return End::StreamEnded;
      continue;
    }
    BrokerEvent copy = *event;
    state_.apply(std::move(*event));
    if (done(copy)) return End::Done;
  }
}

Acknowledgement wait_for_order(EventWatch& watch, const SubmittedOrder& sent, const std::string& symbol,
                               std::chrono::milliseconds wait) {
  Acknowledgement ack;
  auto deadline = std::chrono::steady_clock::now() + wait;
  bool rejected = false;
  auto done = [&](const BrokerEvent& event) {
    if (const auto* orders = std::get_if<event::Orders>(&event)) {
      for (const Order& order : orders->orders) {
        if (!matches(order, sent)) continue;
        ack.order = order;
        ack.status = order.status.value_or("");
        if (order.rejectReason && !order.rejectReason->empty()) ack.reason = *order.rejectReason;
        if (is_accepted_status(ack.status)) {
          ack.outcome = Acknowledgement::Outcome::Accepted;
          return true;
        }
        if (ack.status == "REJECTED") {
          ack.outcome = Acknowledgement::Outcome::Rejected;
          if (!ack.reason.empty()) return true;
          if (!rejected) deadline = std::min(deadline, std::chrono::steady_clock::now() + kReasonGrace);
          rejected = true;
          return false;
        }
        if (is_final_status(ack.status)) {
          ack.outcome = Acknowledgement::Outcome::Ended;
          return true;
        }
      }
      return false;
    }
    if (const auto* rejection = std::get_if<event::OrderRejection>(&event)) {
      bool ours = false;
      if (sent.key_kind == SubmittedOrder::Key::OrderId) {
        ours = rejection->code == sent.key;
      } else {
        // The platform's rejection names the order by its code, which the order record
        // carries once it came; before that only the symbol can tell.
        ours = (ack.order && ack.order->orderCode && rejection->code == *ack.order->orderCode) ||
               rejection->symbol == symbol;
      }
      if (!ours) return false;
      ack.outcome = Acknowledgement::Outcome::Rejected;
      ack.status = "REJECTED";
      ack.reason = rejection->reason;
      return true;
    }
    return false;
  };
  // The deadline may move closer while waiting (a rejection without its reason), so the
  // watch runs in rounds up to the current deadline.
  while (true) {
    auto end = watch.watch(deadline, done);
    if (end == EventWatch::End::Done) return ack;
    if (end == EventWatch::End::Interrupted) {
      ack.outcome = Acknowledgement::Outcome::Interrupted;
      return ack;
    }
    if (end == EventWatch::End::Deadline && std::chrono::steady_clock::now() < deadline) continue;
    if (!rejected) ack.outcome = Acknowledgement::Outcome::NoWord;
    return ack;
  }
}

}  // namespace tollvane::cli
