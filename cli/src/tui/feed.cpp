#include "tui/feed.hpp"

#include <algorithm>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "tollvane/number_text.hpp"

namespace tollvane::cli::tui {
namespace {

// How often the forwarding loop looks at the stop flag and the connection's health.
constexpr std::chrono::milliseconds kPollEvents{250};

}  // namespace

Feed::Feed(Config config, Connector connector, Sender<FeedItem> out, std::function<void()> wake)
    : config_(std::move(config)),
      connector_(std::move(connector)),
      out_(std::move(out)),
      wake_(std::move(wake)) {}

Feed::~Feed() {
  stop();
}

void Feed::start() {
  thread_ = std::thread([this] { run(); });
}

void Feed::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  stop_source_.request_stop();
  stop_signal_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Feed::set_quote_symbols(std::vector<std::string> symbols) {
  std::lock_guard lock(mutex_);
  quote_symbols_ = std::move(symbols);
}

void Feed::switch_account(std::string account_id) {
  {
    std::lock_guard lock(mutex_);
    config_.account.id = std::move(account_id);
  }
  restart_.store(true);
}

void Feed::post(FeedItem item) {
  out_.send(std::move(item));
  if (wake_) wake_();
}

bool Feed::wait_for(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !stop_signal_.wait_for(lock, delay, [this] { return stop_.load(); });
}

void Feed::run() {
  std::mt19937 random{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  bool ever_connected = false;
  int attempt = 0;
  while (!stopping()) {
    post(feed::Link{ever_connected ? LinkState::Reconnecting : LinkState::Connecting,
                    attempt == 0 ? "connecting" : fmt::format("attempt {}", attempt + 1)});
    Config config;
    ConnectOptions options;
    options.stop = stop_source_.get_token();
    {
      std::lock_guard lock(mutex_);
      config = config_;
      options.quote_symbols = quote_symbols_;
    }
    auto session = connector_(config, options);
    if (stopping()) break;
    if (!session) {
      const std::string message = session.error().to_string();
      if (!ever_connected || session.error().kind == Error::Kind::LiveAccountGuard) {
        post(feed::Fatal{message});
        break;
      }
      ++attempt;
      const auto delay = backoff_delay(attempt, jitter(random));
      post(feed::Log{LogKind::Error, fmt::format("reconnection failed: {}", message)});
      post(feed::Link{LinkState::Reconnecting, fmt::format("next attempt in {}", text::seconds_text(delay))});
      if (!wait_for(delay)) break;
      continue;
    }
    if (ever_connected) post(feed::Log{LogKind::Connection, "reconnected"});
    ever_connected = true;
    attempt = 0;
    const std::optional<std::string> session_end = run_connection(std::move(*session));
    if (stopping()) break;
    if (restart_.exchange(false)) {
      post(feed::Log{LogKind::Connection, "switching account"});
      continue;
    }
    ++attempt;
    const auto delay = backoff_delay(attempt, jitter(random));
    if (session_end) {
      post(feed::Link{LinkState::Reconnecting,
                      fmt::format("session ended; logging in again in {}", text::seconds_text(delay))});
      post(feed::Log{LogKind::Connection, fmt::format("session ended ({}); logging in again", *session_end)});
    } else {
      post(feed::Link{LinkState::Reconnecting,
                      fmt::format("connection lost; next attempt in {}", text::seconds_text(delay))});
      post(feed::Log{LogKind::Connection, "connection lost; logging in again"});
    }
    if (!wait_for(delay)) break;
  }
  post(feed::Link{LinkState::Stopped, "stopped"});
}

std::optional<std::string> Feed::run_connection(BrokerSession session) {
  std::shared_ptr<BrokerHandle> handle = session.handle;
  auto started = session.streamer->start();
  if (!started) {
    post(feed::Log{LogKind::Error,
                   fmt::format("cannot start the event stream: {}", started.error().to_string())});
    handle->disconnect();
    return std::nullopt;
  }
  const std::vector<Position> snapshot_positions = session.state.positions;
  post(feed::Snapshot{std::move(session.state), handle});
  post(feed::Link{LinkState::Live, ""});

  std::vector<std::string> symbols;
  {
    std::lock_guard lock(mutex_);
    symbols = quote_symbols_;
  }
  for (const Position& position : snapshot_positions) {
    if (position.symbol && std::find(symbols.begin(), symbols.end(), *position.symbol) == symbols.end()) {
      symbols.push_back(*position.symbol);
    }
  }
  // What the connect already subscribed on this session's push channel is not asked twice.
  std::erase_if(symbols, [&](const std::string& symbol) {
    return std::find(session.subscribed_quotes.begin(), session.subscribed_quotes.end(), symbol) !=
           session.subscribed_quotes.end();
  });
  if (!symbols.empty()) {
    if (auto subscribed = handle->subscribe_quotes(symbols); !subscribed) {
      post(feed::Log{LogKind::Warning,
                     fmt::format("quotes not subscribed: {}", subscribed.error().to_string())});
    }
  }

  Receiver<BrokerEvent>& events = started->events;
  // The handle's health is looked at on every turn: a busy stream never times out, and a
  // session the platform ended must not be kept because quotes still flow on its channel.
  while (!stopping() && !restart_.load() && handle->is_connected()) {
    auto event = events.recv_timeout(kPollEvents);
    if (event) {
      post(feed::Event{std::move(*event)});
      continue;
    }
    if (event.error() == RecvError::Disconnected) break;  // the reader ended with its connection
  }
  // From here the handle sends nothing more: an order still queued for it is refused.
  const std::optional<std::string> session_end = handle->session_end();
  handle->disconnect();
  // Stops the stream's threads and joins them: a switch or a reconnection starts afresh,
  // and at the end of the screen none of them runs on.
  end_stream(std::move(*started), ReaderEnd::Join);
  return session_end;
}

}  // namespace tollvane::cli::tui
