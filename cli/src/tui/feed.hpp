#pragma once
// The live screen's connection: one thread that connects, starts the broker's event stream,
// subscribes the watched quotes and forwards everything to the screen's thread; when the
// connection drops it says so and connects again with exponential backoff (1 s doubling to
// 30 s, with jitter), logging in again and taking a fresh snapshot. It never sends an order:
// trading goes through the handle each snapshot carries.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tollvane/broker.hpp"
#include "tollvane/channel.hpp"
#include "tollvane/config.hpp"
#include "tui/watch_model.hpp"

namespace tollvane::cli::tui {

namespace feed {
// A connection is up: its first picture of the account and its command handle.
struct Snapshot {
  AppState state;
  std::shared_ptr<BrokerHandle> handle;
};
struct Event {
  BrokerEvent event;
};
struct Link {
  LinkState state;
  std::string detail;
};
struct Log {
  LogKind kind;
  std::string text;
};
// The first connection failed, or a reconnection was refused for good (the live-account
// guard): nothing more will come.
struct Fatal {
  std::string message;
};
}  // namespace feed

using FeedItem = std::variant<feed::Snapshot, feed::Event, feed::Link, feed::Log, feed::Fatal>;

// The wait before reconnection attempt `attempt` (1, 2, ...): 1 s doubling up to 30 s, times a
// jitter factor `jitter` in [0.8, 1.2] (drawn by the caller), never above 30 s.
std::chrono::milliseconds backoff_delay(int attempt, double jitter);

class Feed {
 public:
  using Connector = std::function<Result<BrokerSession>(const Config&)>;

  // `wake` is called after every item sent to `out`, from the feed's thread, so the screen's
  // thread can sleep in poll() until something arrives.
  Feed(Config config, Connector connector, Sender<FeedItem> out, std::function<void()> wake);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  void start();
  // Ends the feed: no new connection is attempted, the current one is closed, and the
  // thread is joined (a connection attempt in progress runs to its own time limit first).
  void stop();

  // The symbols whose quotes every (re)connection subscribes, besides its positions' symbols.
  void set_quote_symbols(std::vector<std::string> symbols);
  // Moves to another account the way a start with that account configured would: the
  // current connection closes and a new one logs in with that account chosen, so every
  // check of a connection (the live-account guard first) applies to it.
  void switch_account(std::string account_id);

 private:
  void run();
  void run_connection(BrokerSession session);
  bool wait_for(std::chrono::milliseconds delay);  // false when stopped meanwhile
  void post(FeedItem item);
  [[nodiscard]] bool stopping() const { return stop_.load(); }

  Config config_;
  Connector connector_;
  Sender<FeedItem> out_;
  std::function<void()> wake_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> restart_{false};  // end the current connection and connect again at once
  std::mutex mutex_;
  std::condition_variable stop_signal_;
  std::vector<std::string> quote_symbols_;
  std::thread thread_;
};

}  // namespace tollvane::cli::tui
