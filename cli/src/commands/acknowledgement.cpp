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

bool is_filled_status(const std::string& status) {
  return status == "FILLED" || status == "COMPLETED";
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

namespace {

// Whether `rejection` names the order: by the key it was sent with, or, once the order's own
// record has come, by that record's order code or order id. The symbol alone never does: the
// platform pushes the trade log of every order of the account, other sessions' too.
bool names_order(const event::OrderRejection& rejection, const SubmittedOrder& sent,
                 const std::optional<Order>& own) {
  if (rejection.code.empty()) return false;
  if (rejection.code == sent.key) return true;
  if (!own) return false;
  return (own->orderCode && rejection.code == *own->orderCode) ||
         (own->orderId && rejection.code == *own->orderId);
}

}  // namespace

Acknowledgement wait_for_order(EventWatch& watch, const SubmittedOrder& sent, const std::string& symbol,
                               std::chrono::milliseconds wait, bool until_filled) {
  Acknowledgement ack;
  auto deadline = std::chrono::steady_clock::now() + wait;
  bool rejected = false;
  // Rejections that did not name the order when they came: one may still turn out to be
  // ours when the order's record arrives later with the code it names.
  std::vector<event::OrderRejection> untied;
  auto done = [&](const BrokerEvent& event) {
    if (const auto* orders = std::get_if<event::Orders>(&event)) {
      for (const Order& order : orders->orders) {
        if (!matches(order, sent)) continue;
        ack.order = order;
        ack.status = order.status.value_or("");
        if (order.rejectReason && !order.rejectReason->empty()) ack.reason = *order.rejectReason;
        if (is_accepted_status(ack.status)) {
          ack.outcome = Acknowledgement::Outcome::Accepted;
          // IB acknowledges a market order as working and reports its fill a moment later.
          return !until_filled || is_filled_status(ack.status);
        }
        if (ack.status == "REJECTED") {
          ack.outcome = Acknowledgement::Outcome::Rejected;
          if (ack.reason.empty()) {
            auto named = std::find_if(untied.begin(), untied.end(), [&](const event::OrderRejection& r) {
              return names_order(r, sent, ack.order);
            });
            if (named != untied.end()) {
              ack.reason = named->reason;
              untied.erase(named);
            }
          }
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
      if (names_order(*rejection, sent, ack.order)) {
        ack.outcome = Acknowledgement::Outcome::Rejected;
        ack.status = "REJECTED";
        ack.reason = rejection->reason;
        return true;
      }
      if (rejection->symbol == symbol) untied.push_back(*rejection);
      return false;
    }
    return false;
  };
  // The deadline may move closer while waiting (a rejection without its reason), so the
  // watch runs in rounds up to the current deadline.
  auto end = EventWatch::End::Deadline;
  do {
    end = watch.watch(deadline, done);
  } while (end == EventWatch::End::Deadline && std::chrono::steady_clock::now() < deadline);
  if (end == EventWatch::End::Interrupted) {
    ack.outcome = Acknowledgement::Outcome::Interrupted;
  } else if (end != EventWatch::End::Done && !rejected && ack.outcome != Acknowledgement::Outcome::Accepted) {
    ack.outcome = Acknowledgement::Outcome::NoWord;
  }
  ack.other_rejections = std::move(untied);
  return ack;
}

}  // namespace tollvane::cli
