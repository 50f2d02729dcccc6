/*
 * Hands queued replies to a consumer and unregisters the stream from its session when the object
 * is dropped or assigned over. A null queue_ marks an object that has been moved from or released:
 * reading it yields a default NoItem, and releasing it again does nothing.
 */
#include "tws/subscription.hpp"

#include "tws/session.hpp"

namespace tollvane::tws {

Subscription::Subscription(std::weak_ptr<detail::Session> session, const detail::Route& route,
                           std::shared_ptr<detail::ItemQueue> queue)
    : session_(std::move(session)), route_(route), queue_(std::move(queue)) {
  using Kind = detail::Route::Kind;
  if (route.kind == Kind::Request || route.kind == Kind::AccountSummary || route.kind == Kind::Pnl ||
      route.kind == Kind::Executions) {
    request_id_ = route.id;
  }
}

Subscription::Subscription(Subscription&& other) noexcept
    : session_(std::move(other.session_)),
      route_(other.route_),
      queue_(std::move(other.queue_)),
      request_id_(other.request_id_) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten, since release needs the old session, route and
    // queue together.
    release();
    session_ = std::move(other.session_);
    route_ = other.route_;
    queue_ = std::move(other.queue_);
    request_id_ = other.request_id_;
  }
  return *this;
}

Subscription::~Subscription() {
  release();
}

void Subscription::release() {
  if (!queue_) return;  // moved from
  // When the session is already gone, lock() gives null and only this side's hold on the queue is
  // dropped.
  if (auto session = session_.lock()) session->release(route_, queue_, /*send_cancel=*/true);
  queue_.reset();
}

Next Subscription::next() {
  if (!queue_) return std::unexpected(NoItem{});
  return queue_->pop_wait();
}

Next Subscription::try_next() {
  if (!queue_) return std::unexpected(NoItem{});
  return queue_->pop_now();
}

Next Subscription::next_for(std::chrono::milliseconds timeout) {
  if (!queue_) return std::unexpected(NoItem{});
  return queue_->pop_wait_for(timeout);
}

}  // namespace tollvane::tws
