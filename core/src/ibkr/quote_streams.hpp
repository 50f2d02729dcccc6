#pragma once
// QuoteStreams: the market-data side of an Interactive Brokers connection. Every symbol
// subscribed takes one REQ_MKT_DATA stream (one of the account's market-data lines); one
// thread reads the connection's market-data feed and keeps each symbol's book (bid, ask and
// last with their sizes, the time of the last trade). A new bid, ask or last price sends the
// whole book as a Quote event into the streamer's event channel; a size or the trade time
// changes the book only. Quotes that arrive before the streamer has started are kept, the
// newest per symbol, and sent when it starts.
//
// The same thread hears the gateway's notices about its link to IB: each becomes a
// Connectivity event, and after 1101 (back, market data lost) every stream is requested
// again.
//
// Without a live subscription the gateway refuses a stream (354, 10089, 10168, 10186): the
// thread then asks once per connection for delayed data (REQ_MARKET_DATA_TYPE 3, which still
// gives live data where permitted) and requests the stream again; quotes of a delayed stream
// say so. subscribe() waits (bounded) for each new stream's first answer, so a refusal is
// its error. The handle owns this object: stop() (disconnect, or the handle's end) cancels
// every stream and joins the thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tollvane/broker.hpp"
#include "tollvane/channel.hpp"
#include "tws/client.hpp"

namespace tollvane::ibkr {

// IB's usual allowance of simultaneous market-data lines.
inline constexpr std::size_t DEFAULT_MARKET_DATA_LINES = 100;

class QuoteStreams {
 public:
  using ClientSource = std::function<Result<std::shared_ptr<tws::Client>>()>;

  struct Options {
    std::size_t max_lines = DEFAULT_MARKET_DATA_LINES;
    // How long subscribe() waits for the gateway's first word on each new stream; a stream
    // that stays silent (a quiet market) counts as running.
    std::chrono::milliseconds first_answer_wait{5'000};
  };

  explicit QuoteStreams(ClientSource client);
  QuoteStreams(ClientSource client, Options options);
  ~QuoteStreams();
  QuoteStreams(const QuoteStreams&) = delete;
  QuoteStreams& operator=(const QuoteStreams&) = delete;

  // Opens a stream per symbol not yet subscribed. A symbol the gateway does not know, a
  // refused stream, or more symbols than lines is an error naming the symbol; the streams
  // this call opened are then cancelled again.
  Result<void> subscribe(const std::vector<std::string>& symbols);
  // Cancels the streams of these symbols; unknown ones are ignored.
  void unsubscribe(const std::vector<std::string>& symbols);
  // Where the quotes go from now on (the streamer's channel); quotes kept so far go first.
  void attach(Sender<BrokerEvent> events);
  // Cancels every stream, ends the thread and lets go of the channel. Idempotent.
  void stop();

  // The symbols with a stream, and whether each is delayed (for tests and diagnostics).
  [[nodiscard]] std::map<std::string, bool> streams() const;

  // The state the feed thread shares with the callers (defined in the source file).
  struct Stream;
  struct Shared;

 private:
  Result<void> start_thread_locked(tws::Client& client);

  ClientSource client_;
  Options options_;
  std::shared_ptr<Shared> shared_;
  std::mutex thread_mutex_;  // starting and joining the thread
  std::thread thread_;
  bool stopped_ = false;  // under thread_mutex_
};

}  // namespace tollvane::ibkr
