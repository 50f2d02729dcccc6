#pragma once
// An unbounded multi-producer, single-consumer channel over a BlockingQueue. Producers
// never block. A send fails once the receiver is gone, which is how producer threads
// learn that nobody listens any more; the receiver sees "disconnected" once every sender
// is gone (the last one ends the queue) and the queue is drained.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "tollvane/blocking_queue.hpp"

namespace tollvane {

enum class RecvError { Empty, Timeout, Disconnected };

namespace detail {
template <typename T>
struct ChannelCore {
  BlockingQueue<T> queue;
  std::atomic<std::size_t> senders{1};
};
}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) core_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Whether the receiving end still exists: a producer whose input carries nothing to send
  // for a while asks this to find out whether anybody still listens.
  [[nodiscard]] bool receiver_alive() const { return core_ && !core_->queue.abandoned(); }

  // Queues the value; false (and the value dropped) when the receiver is gone.
  bool send(T value) { return core_ && core_->queue.push(std::move(value)); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    if (core_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) core_->queue.end();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value without waiting: Empty when none is queued, Disconnected when none
  // is queued and every sender is gone.
  std::expected<T, RecvError> try_recv() { return take(core_->queue.pop_now(), RecvError::Empty); }

  // Waits at most `timeout` for the next value.
  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return take(core_->queue.pop_wait_for(timeout), RecvError::Timeout);
  }

  // Waits for the next value; Disconnected once every sender is gone and nothing is left.
  std::expected<T, RecvError> recv() { return take(core_->queue.pop_wait(), RecvError::Disconnected); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  static std::expected<T, RecvError> take(typename BlockingQueue<T>::Popped popped, RecvError when_empty) {
    if (popped) return std::move(*popped);
    return std::unexpected(popped.error().ended ? RecvError::Disconnected : when_empty);
  }

  void close() {
    if (!core_) return;
    core_->queue.abandon();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// The handle of a background producer thread. It may be joined; dropping it detaches the
// thread, which then runs on until it notices that its consumer is gone (that is the
// streaming contract: a consumer may walk away without waiting). A consumer that wants the
// thread gone first calls stop(), which cuts the producers' waits on the broker short,
// waits for the channel to lose its senders and then joins (see end_stream in broker.hpp).
class ReaderThread {
 public:
  using Stop = std::function<void()>;

  ReaderThread() = default;
  // `stop` ends the producers behind the thread at once; it must be safe to call from any
  // thread, more than once, and after they have ended.
  explicit ReaderThread(std::thread thread, Stop stop = {})
      : thread_(std::move(thread)), stop_(std::move(stop)) {}
  ReaderThread(ReaderThread&&) noexcept = default;
  ReaderThread& operator=(ReaderThread&& other) noexcept {
    if (this != &other) {
      detach();
      thread_ = std::move(other.thread_);
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  ~ReaderThread() { detach(); }

  // Tells the producers to end now rather than at their next failed send.
  void stop() {
    if (stop_) stop_();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool joinable() const { return thread_.joinable(); }
  [[nodiscard]] bool stoppable() const { return static_cast<bool>(stop_); }
  // Lets the thread go without waiting for it (dropping the handle does the same).
  void release() { detach(); }

 private:
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }
  std::thread thread_;
  Stop stop_;
};

}  // namespace tollvane
