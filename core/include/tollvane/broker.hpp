#pragma once
// The seam between the broker-neutral core and the back ends: the events every reader
// produces, the command interface of a connected broker, the one-shot streamer, and the
// session that a connector's connect() returns.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tollvane/channel.hpp"
#include "tollvane/error.hpp"
#include "tollvane/events.hpp"
#include "tollvane/state.hpp"
#include "tollvane/types.hpp"

namespace tollvane {

// One order as a front end asks for it, in broker-neutral words. The order type is
// "MARKET", "LIMIT", "STOP_MARKET" or "STOP_LIMIT" and names which prices count; the time
// in force is "DAY", "GTC", "IOC" or "FOK". The orders read back from a broker use the same
// words (Order::type, Order::tif).
struct OrderTicket {
  std::string symbol;
  std::string side;  // "BUY" or "SELL"
  double quantity = 0.0;
  std::string order_type;
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  std::string time_in_force = "DAY";
  std::optional<std::string> position_effect;  // DXtrade: "CLOSING" for an order that reduces a position
  bool operator==(const OrderTicket&) const = default;
};

// The broker's own check of an order before it is sent (DXtrade's pre-check, IB's what-if).
struct OrderCheck {
  enum class Verdict {
    Accepted,     // the broker would take the order; `figures` say what it would do
    Refused,      // the broker would refuse it; `reason` is its word
    Unavailable,  // no check could be had (transport failure, server error, not offered)
  };
  Verdict verdict = Verdict::Unavailable;
  // Label and value texts, in the order the broker's reply gives them.
  std::vector<std::pair<std::string, std::string>> figures;
  std::string reason;
};

// What submit_order does before the order itself.
enum class Precheck {
  // The front end has had the order checked (check_order) and shown the answer: the order
  // goes out alone, never checked a second time.
  Done,
  // An order sent at once, unreviewed (a hotkey): where the platform's own client sends a
  // pre-check before every order (DXtrade), the handle does so too, logs the answer and
  // sends the order whatever it said; elsewhere the order goes out alone.
  AsThePlatformDoes,
};

// What sending an order gave back: the key by which the order's acknowledgement on the
// event stream can be found, and the broker's reply text.
struct SubmittedOrder {
  enum class Key {
    ClientOrderId,  // DXtrade: the request id, which comes back as the order's clientOrderId
    OrderId,        // IB: the order id
  };
  Key key_kind = Key::OrderId;
  std::string key;
  std::string reply;
};

// Commands to a connected broker. Implementations are safe to share between threads.
class BrokerHandle {
 public:
  virtual ~BrokerHandle() = default;

  virtual Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) = 0;
  virtual Result<std::string> close_position(const std::string& position_code, const std::string& symbol) = 0;
  virtual Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) = 0;
  virtual Result<Instrument> get_instrument_info(const std::string& symbol) = 0;
  virtual Result<void> switch_account(const std::string& account_id) = 0;
  // Quotes arrive later as Quote events on the streamer's channel (started before or after
  // this call). IB: each symbol takes one of the account's market-data lines until it is
  // unsubscribed or the handle disconnects; without a live subscription the quotes come
  // delayed and say so (PriceQuote::delayed).
  virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols);
  // Stops the quotes of these symbols (unknown ones are ignored). Default: succeeds, does
  // nothing (DXtrade keeps a subscription for the session's life).
  virtual Result<void> unsubscribe_quotes(const std::vector<std::string>& symbols);
  virtual Result<std::vector<Position>> get_positions();
  virtual Result<std::vector<Order>> get_orders();
  [[nodiscard]] virtual std::string broker_name() const = 0;
  virtual Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms);
  // The fills (executions) with a time in [from_ms, to_ms), oldest first, each with its
  // commission, as one answer. Default: fails with the Http error "Fills not supported"
  // (DXtrade reports its history as orders, through request_order_history).
  virtual Result<std::vector<Fill>> get_fills(std::int64_t from_ms, std::int64_t to_ms);
  virtual Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity);
  virtual Result<void> accept_short_locate(const std::string& locate_id);
  virtual Result<void> decline_short_locate(const std::string& locate_id);
  // Whether the back end has short locates at all: fails, as the three operations above do
  // by default, with the Http error "Short locate not supported"; DXtrade succeeds.
  [[nodiscard]] virtual Result<void> offers_short_locates() const;
  // Why this connection cannot cancel `order` (a sentence to follow the order's id), or
  // nothing when it can. IB lets only the API client that placed an order cancel it by its
  // id. Default: every order can be cancelled.
  [[nodiscard]] virtual std::optional<std::string> cannot_cancel(const Order& order) const;
  virtual void disconnect();

  // Order entry, the one way an order is sent. The check never places an order; submit
  // sends the order once and never retries it. Default: no check is offered.
  virtual OrderCheck check_order(const OrderTicket& ticket);
  virtual Result<SubmittedOrder> submit_order(const OrderTicket& ticket, Precheck precheck) = 0;
  // Cancels every working order of the login in one request (IB's global cancel). Default:
  // not offered.
  virtual Result<void> cancel_all_orders();
  // False once the connection to the broker is known to be gone (a back end whose event
  // stream ends with its connection may always answer true).
  [[nodiscard]] virtual bool is_connected() const { return true; }
  // Why the broker no longer accepts this session (a web session that expired, a platform
  // that restarted), once a back end knows it; a front end then logs in again. Default: never.
  [[nodiscard]] virtual std::optional<std::string> session_end() const { return std::nullopt; }
};

// Why a stream's reader ended. The reader notes a failure (a broken connection, a message
// over a size limit) before it lets go of the channel, so a consumer that finds the channel
// disconnected can tell the failure from an ordinary end and name it.
class StreamEnd {
 public:
  void fail(std::string reason) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(reason);
  }
  [[nodiscard]] std::optional<std::string> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
};

struct StreamStart {
  Receiver<BrokerEvent> events;
  ReaderThread thread;
  std::shared_ptr<StreamEnd> end = std::make_shared<StreamEnd>();
};

// How end_stream leaves the reader thread once its producers are gone.
enum class ReaderEnd { Join, Release };

// The longest end_stream waits for the producers; every one of them ends within moments of
// being stopped, so reaching it means one is stuck.
inline constexpr std::chrono::milliseconds kStreamEndBound{7'000};

// Ends a started stream for good: stops its producers (ReaderThread::stop), drops what they
// still send and waits, at most `bound`, until every one of them has let go of the channel,
// which each does as its very last step; then joins the reader thread or releases it, as
// asked, and drops the receiving end. Afterwards no thread of the stream touches anything
// of the process any more, so the process may end. False when a producer was still there
// at the bound: its thread is then released rather than joined, so the caller never hangs.
// A stream whose handle has neither a thread nor a stop has nothing to end: it returns at once.
bool end_stream(StreamStart stream, ReaderEnd end, std::chrono::milliseconds bound = kStreamEndBound);

// One-shot starter of a back end's background reader(s).
class BrokerStreamer {
 public:
  virtual ~BrokerStreamer() = default;
  // Starts the reader; call at most once. Dropping the returned receiver makes the
  // next send fail, which ends the reader threads.
  virtual Result<StreamStart> start() = 0;
};

struct BrokerSession {
  AppState state;
  std::shared_ptr<BrokerHandle> handle;
  std::unique_ptr<BrokerStreamer> streamer;
  // The symbols whose quotes connect already subscribed on the session's push channel (as
  // soon as the channel could take it), so that the caller subscribes only the others.
  std::vector<std::string> subscribed_quotes = {};
};

// What a caller may ask of a connect besides the configuration.
struct ConnectOptions {
  // Requested: the connect ends as soon as it can (within about a second), with an error.
  std::stop_token stop;
  // When given (also empty): these symbols and the snapshot's positions' symbols are
  // subscribed as soon as the session's push channel can take them; see
  // BrokerSession::subscribed_quotes. Back ends without such a moment ignore it.
  std::optional<std::vector<std::string>> quote_symbols;
};

}  // namespace tollvane
