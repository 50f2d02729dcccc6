#include "ibkr/quote_streams.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "text/peer_text.hpp"
#include "tollvane/log.hpp"
#include "tws/contract.hpp"
#include "tws/errors.hpp"

namespace tollvane::ibkr {
namespace {

using namespace std::chrono_literals;
constexpr auto kFeedPoll = 200ms;  // how soon the thread notices stop()

enum class Field { None, Bid, Ask, Last };

// A price or size a quote can carry: finite and below 10^15 in magnitude.
bool is_plausible_figure(double value) {
  return std::isfinite(value) && std::fabs(value) < 1e15;
}

// Which quote field a price or size tick type feeds, and whether it is a delayed one.
struct TickMeaning {
  Field field = Field::None;
  bool delayed = false;
};

TickMeaning price_tick(int32_t type) {
  switch (type) {
    case tws::tick::BID:
      return {Field::Bid, false};
    case tws::tick::ASK:
      return {Field::Ask, false};
    case tws::tick::LAST:
      return {Field::Last, false};
    case tws::tick::DELAYED_BID:
      return {Field::Bid, true};
    case tws::tick::DELAYED_ASK:
      return {Field::Ask, true};
    case tws::tick::DELAYED_LAST:
      return {Field::Last, true};
    default:
      return {};
  }
}

TickMeaning size_tick(int32_t type) {
  switch (type) {
    case tws::tick::BID_SIZE:
      return {Field::Bid, false};
    case tws::tick::ASK_SIZE:
      return {Field::Ask, false};
    case tws::tick::LAST_SIZE:
      return {Field::Last, false};
    case tws::tick::DELAYED_BID_SIZE:
      return {Field::Bid, true};
    case tws::tick::DELAYED_ASK_SIZE:
      return {Field::Ask, true};
    case tws::tick::DELAYED_LAST_SIZE:
      return {Field::Last, true};
    default:
      return {};
  }
}

// The gateway's answers that mean "no live data for this account": worth one more try with
// delayed data allowed.
bool is_missing_live_subscription(int32_t code) {
  return code == 354 || code == 10089 || code == 10168 || code == 10186;
}

// "Duplicate ticker ID": the request id is already streaming.
constexpr int32_t kDuplicateTickerId = 102;

// Answers that leave the stream running.
bool keeps_stream(int32_t code) {
  return code == 10090 || code == 10091 || code == 300 || (code >= 2100 && code <= 2169) ||
         (code >= 1100 && code <= 1102);
}

Error refusal(const std::string& symbol, const tws::ErrorMessage& error) {
  if (error.code == 101) {
    return tws::refused_error(
        fmt::format("No quotes for {}: the gateway's limit of simultaneous market-data lines is reached (TWS "
                    "error 101: {}); "
                    "unsubscribe other symbols first",
                    symbol, error.text));
  }
  return tws::refused_error(
      fmt::format("No quotes for {}: TWS error {}: {}", symbol, error.code, error.text));
}

}  // namespace

struct QuoteStreams::Stream {
  enum class State { Pending, Running, Failed };
  std::string symbol;
  tws::Contract contract;
  int32_t req_id = 0;
  State state = State::Pending;
  std::optional<Error> error;
  bool delayed = false;
  // Whether the current request went out after delayed data was allowed (no retry then).
  bool requested_with_delayed = false;
  // The symbol's book as the ticks left it: bid, ask and last with their sizes, and the
  // time of the last trade. Every quote sent is the whole book.
  PriceQuote book;
};

struct QuoteStreams::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Stream> streams;     // by symbol
  std::map<int32_t, std::string> symbol_of;  // by request id
  std::optional<Sender<BrokerEvent>> events;
  bool consumer_gone = false;
  std::map<std::string, PriceQuote> kept;  // before a channel is attached
  bool delayed_allowed = false;
  bool feed_open = false;
  std::atomic<bool> stopping{false};

  // Under the mutex.
  void deliver(PriceQuote quote) {
    if (consumer_gone) return;
    if (!events) {
      auto [entry, inserted] = kept.try_emplace(quote.symbol, quote);
      if (!inserted) entry->second.merge(quote);
      return;
    }
    send(event::Quote{std::move(quote)});
  }
  // Under the mutex. Before a channel is attached there is nobody to tell.
  void send(BrokerEvent event) {
    if (consumer_gone || !events) return;
    if (!events->send(std::move(event))) {
      consumer_gone = true;
      events.reset();
    }
  }

  void forget_locked(const std::string& symbol) {
    auto it = streams.find(symbol);
    if (it == streams.end()) return;
    symbol_of.erase(it->second.req_id);
    streams.erase(it);
  }
};

QuoteStreams::QuoteStreams(ClientSource client) : QuoteStreams(std::move(client), Options{}) {}

QuoteStreams::QuoteStreams(ClientSource client, Options options)
    : client_(std::move(client)), options_(options), shared_(std::make_shared<Shared>()) {}

QuoteStreams::~QuoteStreams() {
  stop();
}

// --- the feed thread ---------------------------------------------------------------------------

static void handle_tick(QuoteStreams::Shared& s, const tws::MarketDataMessage& message);
static void handle_error(QuoteStreams::Shared& s, const QuoteStreams::ClientSource& client,
                         const tws::ErrorMessage& error);

static void run_feed(std::shared_ptr<QuoteStreams::Shared> shared, tws::Subscription feed,
                     QuoteStreams::ClientSource client) {
  while (!shared->stopping.load()) {
    auto item = feed.next_for(kFeedPoll);
    if (!item) {
      if (item.error().empty()) continue;
      break;  // the connection closed
    }
    if (const auto* message = std::get_if<tws::MarketDataMessage>(&*item)) {
      handle_tick(*shared, *message);
    } else if (const auto* error = std::get_if<tws::ErrorMessage>(&*item)) {
      handle_error(*shared, client, *error);
    }
  }
  std::lock_guard lock(shared->mutex);
  shared->feed_open = false;
  for (auto& [symbol, stream] : shared->streams) {
    if (stream.state == QuoteStreams::Stream::State::Pending) {
      stream.state = QuoteStreams::Stream::State::Failed;
      stream.error =
          tws::connect_error(fmt::format("No quotes for {}: the connection to the gateway closed", symbol));
    }
  }
  shared->events.reset();  // the channel sees this producer go
  shared->changed.notify_all();
}

static void handle_tick(QuoteStreams::Shared& s, const tws::MarketDataMessage& message) {
  using State = QuoteStreams::Stream::State;
  std::lock_guard lock(s.mutex);
  auto known = s.symbol_of.find(message.req_id);
  if (known == s.symbol_of.end()) return;  // a stream cancelled meanwhile
  QuoteStreams::Stream& stream = s.streams.at(known->second);
  if (stream.state == State::Pending) {
    stream.state = State::Running;
    s.changed.notify_all();
  }
  // The gateway sends one value per tick: a price (with its size), a size on its own, the
  // time of the last trade. Each goes into the book; only a new bid, ask or last price is a
  // quote worth a line, and that quote is the whole book after the tick.
  PriceQuote& book = stream.book;
  bool price_moved = false;
  auto side_size = [&](Field field) -> std::optional<double>& {
    return field == Field::Bid ? book.bid_size : field == Field::Ask ? book.ask_size : book.last_size;
  };
  auto take_size = [&](Field field, const tws::Decimal& size) {
    if (field == Field::None) return;
    // NaN, infinities and absurd magnitudes are no figure (a report would print "nan" or
    // hundreds of digits).
    if (const auto value = size.to_double(); value && is_plausible_figure(*value)) side_size(field) = value;
  };
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, tws::TickPrice>) {
          const TickMeaning meaning = price_tick(body.tick_type);
          if (meaning.field == Field::None) return;
          if (meaning.delayed) stream.delayed = true;
          // -1: no quote on that side right now; NaN, infinities and absurd magnitudes are
          // no quote either.
          if (body.price != -1.0 && is_plausible_figure(body.price)) {
            std::optional<double>& price = meaning.field == Field::Bid   ? book.bid
                                           : meaning.field == Field::Ask ? book.ask
                                                                         : book.last;
            if (price != body.price) {
              price = body.price;
              price_moved = true;
            }
          }
          take_size(meaning.field, body.size);
        } else if constexpr (std::is_same_v<T, tws::TickSize>) {
          const TickMeaning meaning = size_tick(body.tick_type);
          if (meaning.delayed) stream.delayed = true;
          take_size(meaning.field, body.size);
        } else if constexpr (std::is_same_v<T, tws::TickString>) {
          if (body.tick_type != tws::tick::LAST_TIMESTAMP &&
              body.tick_type != tws::tick::DELAYED_LAST_TIMESTAMP)
            return;
          int64_t seconds = 0;
          const char* end = body.value.data() + body.value.size();
          if (auto [at, ec] = std::from_chars(body.value.data(), end, seconds);
              ec == std::errc() && at == end && seconds >= 0 && seconds < (int64_t{1} << 40)) {
            book.timestamp = seconds * 1000;
          }
        } else if constexpr (std::is_same_v<T, tws::MarketDataType>) {
          stream.delayed = body.type == tws::market_data_type::DELAYED ||
                           body.type == tws::market_data_type::DELAYED_FROZEN;
        } else if constexpr (std::is_same_v<T, tws::TickSnapshotEnd>) {
          // Only snapshots end this way; these streams never ask for one.
        }
      },
      message.body);
  if (!price_moved) return;
  PriceQuote quote = book;
  quote.symbol = stream.symbol;
  quote.delayed = stream.delayed;
  s.deliver(std::move(quote));
}

// The gateway's notices about its own link to IB (id -1): 1100 lost, 1101 back with every
// market-data stream gone (each is requested again here, under its old request id, which
// the gateway has forgotten), 1102 back with the streams kept. The consumer hears of each.
static void handle_link_notice(QuoteStreams::Shared& s, const QuoteStreams::ClientSource& client,
                               const tws::ErrorMessage& notice) {
  using State = QuoteStreams::Stream::State;
  constexpr int32_t kLost = 1100;
  constexpr int32_t kRestoredDataLost = 1101;
  constexpr int32_t kRestoredDataKept = 1102;
  if (notice.code != kLost && notice.code != kRestoredDataLost && notice.code != kRestoredDataKept) return;
  event::Connectivity news{notice.code != kLost, false, notice.code, text::peer_excerpt(notice.text)};
  if (notice.code == kRestoredDataLost) {
    std::vector<std::pair<int32_t, tws::Contract>> again;
    {
      std::lock_guard lock(s.mutex);
      for (const auto& [symbol, stream] : s.streams) {
        if (stream.state != State::Failed) again.emplace_back(stream.req_id, stream.contract);
      }
    }
    auto connected = client();
    for (const auto& [req_id, contract] : again) {
      if (!connected) break;
      if (auto sent = (*connected)->request_market_data(req_id, contract); !sent) {
        log::line("[ibkr] could not request the quotes of {} again: {}\n", contract.symbol,
                  sent.error().message);
      }
    }
    news.requested_again = connected && !again.empty();
    log::debug("[ibkr] market data requested again for {} streams after notice 1101\n", again.size());
  }
  std::lock_guard lock(s.mutex);
  s.send(std::move(news));
}

static void handle_error(QuoteStreams::Shared& s, const QuoteStreams::ClientSource& client,
                         const tws::ErrorMessage& error) {
  using State = QuoteStreams::Stream::State;
  if (error.id < 0) {
    handle_link_notice(s, client, error);
    return;
  }
  std::unique_lock lock(s.mutex);
  auto known = s.symbol_of.find(error.id);
  if (known == s.symbol_of.end()) return;
  QuoteStreams::Stream& stream = s.streams.at(known->second);
  // A stream requested again after notice 1101 that the gateway still had: it goes on.
  if (error.code == kDuplicateTickerId && stream.state == State::Running) return;
  if (error.code == 10167) {  // not subscribed, delayed data shown instead: the stream goes on
    stream.delayed = true;
    if (stream.state == State::Pending) stream.state = State::Running;
    s.changed.notify_all();
    return;
  }
  if (keeps_stream(error.code)) return;

  const std::string symbol = stream.symbol;
  if (is_missing_live_subscription(error.code) && !stream.requested_with_delayed) {
    // Once more, with delayed data allowed for this connection.
    const bool switch_type = !s.delayed_allowed;
    const tws::Contract contract = stream.contract;
    const int32_t old_id = stream.req_id;
    lock.unlock();
    auto connected = client();
    std::optional<Error> failure;
    if (!connected) {
      failure = connected.error();
    } else {
      if (switch_type) {
        log::line("[ibkr] no live market data for {} (TWS error {}); switching to delayed data\n", symbol,
                  error.code);
        if (auto sent = (*connected)->request_market_data_type(tws::market_data_type::DELAYED); !sent)
          failure = sent.error();
      }
      if (!failure) {
        const int32_t new_id = (*connected)->new_request_id();
        lock.lock();
        auto again = s.streams.find(symbol);
        if (again == s.streams.end() || again->second.req_id != old_id) return;  // unsubscribed meanwhile
        s.delayed_allowed = true;
        s.symbol_of.erase(old_id);
        s.symbol_of[new_id] = symbol;
        again->second.req_id = new_id;
        again->second.requested_with_delayed = true;
        lock.unlock();
        if (auto sent = (*connected)->request_market_data(new_id, contract); !sent) failure = sent.error();
      }
    }
    if (!lock.owns_lock()) lock.lock();
    if (failure) {
      auto again = s.streams.find(symbol);
      if (again != s.streams.end()) {
        again->second.state = State::Failed;
        again->second.error = failure->within(fmt::format("No quotes for {}", symbol));
        s.symbol_of.erase(again->second.req_id);
      }
      s.changed.notify_all();
    }
    return;
  }

  // The gateway ended this stream.
  if (stream.state == State::Pending) {
    stream.state = State::Failed;
    stream.error = refusal(symbol, error);
    s.symbol_of.erase(stream.req_id);
    s.changed.notify_all();
  } else {
    log::line("[ibkr] quotes for {} stopped: TWS error {}: {}\n", symbol, error.code, error.text);
    s.forget_locked(symbol);
  }
}

// --- the caller's side -------------------------------------------------------------------------

Result<void> QuoteStreams::start_thread_locked(tws::Client& client) {
  if (thread_.joinable()) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->feed_open) return {};
  }
  if (thread_.joinable()) thread_.join();  // a thread whose connection closed
  auto feed = client.market_data_feed();
  if (!feed) return fail(feed.error());
  {
    std::lock_guard lock(shared_->mutex);
    shared_->feed_open = true;
  }
  thread_ = std::thread(run_feed, shared_, std::move(*feed), client_);
  return {};
}

Result<void> QuoteStreams::subscribe(const std::vector<std::string>& symbols) {
  using State = Stream::State;
  auto client = client_();
  if (!client) return fail(client.error());
  {
    std::lock_guard lock(thread_mutex_);
    if (stopped_) return fail(tws::connect_error("IBKR client disconnected"));
    if (auto started = start_thread_locked(**client); !started) return fail(started.error());
  }

  std::vector<std::string> opened;
  auto give_up = [&](Error error) -> Result<void> {
    unsubscribe(opened);
    return fail(std::move(error));
  };
  std::set<std::string> seen;
  for (const std::string& symbol : symbols) {
    if (symbol.empty() || !seen.insert(symbol).second) continue;
    bool full = false;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->streams.contains(symbol)) continue;
      full = shared_->streams.size() >= options_.max_lines;
    }
    if (full) {
      return give_up(Error::config(fmt::format(
          "Cannot subscribe to {}: quotes for at most {} symbols at once (the account's market-data lines); "
          "unsubscribe other symbols first",
          symbol, options_.max_lines)));
    }
    auto details = (*client)->contract_details(tws::stock_contract(symbol));
    if (!details) return give_up(details.error().within(fmt::format("Unknown symbol {}", symbol)));
    if (details->empty()) return give_up(Error::config(fmt::format("Unknown symbol {}", symbol)));
    tws::Contract contract = tws::stock_contract(symbol);
    contract.con_id = details->front().contract.con_id;
    contract.primary_exchange = details->front().contract.primary_exchange;

    const int32_t id = (*client)->new_request_id();
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->streams.contains(symbol)) continue;  // another caller was faster
      Stream stream;
      stream.symbol = symbol;
      stream.contract = contract;
      stream.req_id = id;
      stream.requested_with_delayed = shared_->delayed_allowed;
      shared_->streams.emplace(symbol, std::move(stream));
      shared_->symbol_of[id] = symbol;
    }
    opened.push_back(symbol);
    if (auto sent = (*client)->request_market_data(id, contract); !sent) {
      return give_up(sent.error().within(fmt::format("No quotes for {}", symbol)));
    }
  }
  client->reset();

  // The first word of the gateway on each new stream: data, or a refusal.
  std::unique_lock lock(shared_->mutex);
  const auto deadline = std::chrono::steady_clock::now() + options_.first_answer_wait;
  std::optional<Error> refused;
  shared_->changed.wait_until(lock, deadline, [&] {
    for (const std::string& symbol : opened) {
      auto it = shared_->streams.find(symbol);
      if (it == shared_->streams.end()) continue;
      if (it->second.state == State::Failed) {
        refused = it->second.error;
        return true;
      }
      if (it->second.state == State::Pending) return false;
    }
    return true;
  });
  lock.unlock();
  if (refused) return give_up(std::move(*refused));
  return {};
}

void QuoteStreams::unsubscribe(const std::vector<std::string>& symbols) {
  std::vector<int32_t> cancels;
  {
    std::lock_guard lock(shared_->mutex);
    for (const std::string& symbol : symbols) {
      auto it = shared_->streams.find(symbol);
      if (it == shared_->streams.end()) continue;
      if (it->second.state != Stream::State::Failed) cancels.push_back(it->second.req_id);
      shared_->forget_locked(symbol);
    }
  }
  if (cancels.empty()) return;
  auto client = client_();
  if (!client) return;
  for (int32_t id : cancels) {
    if (auto sent = (*client)->cancel_market_data(id); !sent) {
      log::debug("[ibkr] could not cancel market data {}: {}\n", id, sent.error().message);
    }
  }
}

void QuoteStreams::attach(Sender<BrokerEvent> events) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->events = std::move(events);
    shared_->consumer_gone = false;
    std::map<std::string, PriceQuote> kept;
    kept.swap(shared_->kept);
    for (auto& [symbol, quote] : kept) shared_->deliver(std::move(quote));
  }
  // A channel with no feed thread behind it would never see this producer go; the thread
  // lets go of it when the connection closes or stop() ends it.
  std::lock_guard lock(thread_mutex_);
  if (stopped_) {
    std::lock_guard shared_lock(shared_->mutex);
    shared_->events.reset();
    return;
  }
  auto client = client_();
  if (!client) {
    std::lock_guard shared_lock(shared_->mutex);
    shared_->events.reset();
    return;
  }
  if (auto started = start_thread_locked(**client); !started) {
    log::debug("[ibkr] no market-data feed: {}\n", started.error().message);
    std::lock_guard shared_lock(shared_->mutex);
    shared_->events.reset();
  }
}

void QuoteStreams::stop() {
  std::lock_guard lock(thread_mutex_);
  if (stopped_) return;
  stopped_ = true;
  std::vector<std::string> symbols;
  {
    std::lock_guard shared_lock(shared_->mutex);
    for (const auto& [symbol, stream] : shared_->streams) symbols.push_back(symbol);
  }
  unsubscribe(symbols);
  shared_->stopping.store(true);
  if (thread_.joinable()) thread_.join();
  std::lock_guard shared_lock(shared_->mutex);
  shared_->events.reset();
  shared_->kept.clear();
}

std::map<std::string, bool> QuoteStreams::streams() const {
  std::map<std::string, bool> out;
  std::lock_guard lock(shared_->mutex);
  for (const auto& [symbol, stream] : shared_->streams) {
    if (stream.state != Stream::State::Failed) out.emplace(symbol, stream.delayed);
  }
  return out;
}

}  // namespace tollvane::ibkr
