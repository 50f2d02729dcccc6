#pragma once
// A stream of replies to one request (or the order-update stream): blocking next,
// non-blocking try_next, an end and an error. Dropping it unregisters it and, for the
// streams that the gateway keeps sending until told otherwise (account summary,
// positions, P&L), sends the cancellation. It holds the connection only weakly: when the
// last holder of the client goes, the connection closes and every subscription ends.

#include <chrono>
#include <cstdint>
#include <memory>

#include "tws/item_queue.hpp"
#include "tws/route.hpp"

namespace tollvane::tws {

namespace detail {
class Session;
}  // namespace detail

class Subscription {
 public:
  Subscription(std::weak_ptr<detail::Session> session, const detail::Route& route,
               std::shared_ptr<detail::ItemQueue> queue);
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Waits for the next message; NoItem Ended or Failed when the stream is over.
  Next next();
  // Never waits: NoItem Empty when nothing is queued yet.
  Next try_next();
  // Waits at most `timeout`: NoItem Empty when nothing arrived.
  Next next_for(std::chrono::milliseconds timeout);

  // The request id the gateway's replies carry, or -1 for streams without one.
  [[nodiscard]] int32_t request_id() const { return request_id_; }

 private:
  void release();

  std::weak_ptr<detail::Session> session_;
  detail::Route route_;
  std::shared_ptr<detail::ItemQueue> queue_;
  int32_t request_id_ = -1;
};

}  // namespace tollvane::tws
