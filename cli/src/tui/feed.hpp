#pragma once
// The live screen's connection: one thread that connects, starts the broker's event stream,
// subscribes the watched quotes and forwards everything to the screen's thread; when the
// connection drops, or the broker ends the session (a web session that expired), it says so
// and connects again with exponential backoff (1 s doubling to 30 s, with jitter), logging
// in again and taking a fresh snapshot. It never sends an order: trading goes through the
// handle each snapshot carries, and a handle is disconnected (sends nothing more) before its
// replacement is sought.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "reconnect_backoff.hpp"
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

class Feed {
 public:
  // Asked to stop (the options' stop), a connector returns within about a second.
  using Connector = std::function<Result<BrokerSession>(const Config&, const ConnectOptions&)>;

  // `wake` is called after every item sent to `out`, from the feed's thread, so the screen's
  // thread can sleep in poll() until something arrives.
  Feed(Config config, Connector connector, Sender<FeedItem> out, std::function<void()> wake);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  void start();
  // Ends the feed: no new connection is attempted, a connection attempt in progress is
  // stopped, the current connection is closed, and the thread is joined.
  void stop();

  // The symbols whose quotes every (re)connection subscribes, besides its positions' symbols.
  void set_quote_symbols(std::vector<std::string> symbols);
  // Moves to another account the way a start with that account configured would: the
  // current connection closes and a new one logs in with that account chosen, so every
  // check of a connection (the live-account guard first) applies to it.
  void switch_account(std::string account_id);

 private:
  void run();
  // Runs one connection until it ends; the broker's reason when it ended the session.
  std::optional<std::string> run_connection(BrokerSession session);
  bool wait_for(std::chrono::milliseconds delay);  // false when stopped meanwhile
  void post(FeedItem item);
  [[nodiscard]] bool stopping() const { return stop_.load(); }

  Config config_;
  Connector connector_;
  Sender<FeedItem> out_;
  std::function<void()> wake_;
  std::atomic<bool> stop_{false};
  std::stop_source stop_source_;      // stops a connection attempt in progress
  std::atomic<bool> restart_{false};  // end the current connection and connect again at once
  std::mutex mutex_;
  std::condition_variable stop_signal_;
  std::vector<std::string> quote_symbols_;
  std::thread thread_;
};

}  // namespace tollvane::cli::tui
