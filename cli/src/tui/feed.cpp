#include "tui/feed.hpp"

#include <algorithm>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace tollvane::cli::tui {
namespace {

constexpr std::chrono::milliseconds kFirstDelay{1'000};
constexpr std::chrono::milliseconds kLongestDelay{30'000};
// How often the forwarding loop looks at the stop flag and the connection's health.
constexpr std::chrono::milliseconds kPollEvents{250};

std::string seconds_text(std::chrono::milliseconds delay) {
  return fmt::format("{:.1f} s", delay.count() / 1000.0);
}

}  // namespace

std::chrono::milliseconds backoff_delay(int attempt, double jitter) {
  auto base = kFirstDelay;
  for (int i = 1; i < attempt && base < kLongestDelay; ++i) base *= 2;
  base = std::min(base, kLongestDelay);
  const auto jittered =
      std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base.count()) * jitter));
  return std::min(jittered, kLongestDelay);
}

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
    {
      std::lock_guard lock(mutex_);
      config = config_;
    }
    auto session = connector_(config);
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
      post(feed::Link{LinkState::Reconnecting, fmt::format("next attempt in {}", seconds_text(delay))});
      if (!wait_for(delay)) break;
      continue;
    }
    if (ever_connected) post(feed::Log{LogKind::Connection, "reconnected"});
    ever_connected = true;
    attempt = 0;
    run_connection(std::move(*session));
    if (stopping()) break;
    if (restart_.exchange(false)) {
      post(feed::Log{LogKind::Connection, "switching account"});
      continue;
    }
    ++attempt;
    const auto delay = backoff_delay(attempt, jitter(random));
    post(feed::Link{LinkState::Reconnecting,
                    fmt::format("connection lost; next attempt in {}", seconds_text(delay))});
    post(feed::Log{LogKind::Connection, "connection lost"});
    if (!wait_for(delay)) break;
  }
  post(feed::Link{LinkState::Stopped, "stopped"});
}

void Feed::run_connection(BrokerSession session) {
  std::shared_ptr<BrokerHandle> handle = session.handle;
  auto started = session.streamer->start();
  if (!started) {
    post(feed::Log{LogKind::Error,
                   fmt::format("cannot start the event stream: {}", started.error().to_string())});
    handle->disconnect();
    return;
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
  if (!symbols.empty()) {
    if (auto subscribed = handle->subscribe_quotes(symbols); !subscribed) {
      post(feed::Log{LogKind::Warning,
                     fmt::format("quotes not subscribed: {}", subscribed.error().to_string())});
    }
  }

  Receiver<BrokerEvent>& events = started->events;
  while (!stopping() && !restart_.load()) {
    auto event = events.recv_timeout(kPollEvents);
    if (event) {
      post(feed::Event{std::move(*event)});
      continue;
    }
    if (event.error() == RecvError::Disconnected) break;  // the reader ended with its connection
    if (!handle->is_connected()) break;
  }
  handle->disconnect();
  // Stops the stream's threads and joins them: a switch or a reconnection starts afresh,
  // and at the end of the screen none of them runs on.
  end_stream(std::move(*started), ReaderEnd::Join);
}

}  // namespace tollvane::cli::tui
