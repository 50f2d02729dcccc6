/*
 * Runs a session: it holds one broker connection through a Feed and answers reports from the state
 * that connection keeps current. The Feed's items pass through a channel to the consumer thread,
 * which applies them to the shared state; an acceptor thread takes connections and gives each
 * accepted client its own thread, which reads requests and answers from that state. mutex_ guards
 * the shared state, and a byte in the stop pipe tells the threads to end, whether it came from a
 * signal, a stop request or a fatal feed error. run starts these parts and takes them down in a
 * fixed order: acceptor, listener, clients, feed, consumer.
 */
#include "session/session_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "report_output.hpp"
#include "session/protocol.hpp"
#include "session/unix_socket.hpp"
#include "tollvane/broker_rules.hpp"
#include "tollvane/channel.hpp"
#include "tollvane/log.hpp"
#include "tui/feed.hpp"

namespace tollvane::cli::session {
namespace {

using tui::Feed;
using tui::FeedItem;
using tui::LinkState;

// The bounds of the session's waits.
constexpr std::size_t kMaxClients = 32;
// Counted anew for each request. A client that stays silent this long is dropped without a reply.
constexpr auto kRequestWait = std::chrono::seconds(30);           // an attached client's next request
constexpr auto kReplyWait = std::chrono::seconds(5);              // room for a reply in the client's socket
// Shorter than the 150 s a client waits for a report, so the session's own error arrives before
// the client gives up.
constexpr auto kFirstConnectionWait = std::chrono::seconds(120);  // a report asked while connecting
// The longest a waiting loop goes without looking at its conditions again. The signal handler only
// writes to the pipe and notifies nobody, so report and run depend on this tick to notice a
// signal.
constexpr auto kLoopTick = std::chrono::milliseconds(500);

// The write end of the stop pipe, for the signal handler.
std::atomic<int> g_stop_fd{-1};

// Does no more than an atomic load and a write, because little else is allowed in a signal
// handler. Outside run the descriptor is -1 and nothing is written.
void request_stop_from_signal(int) {
  const int fd = g_stop_fd.load();
  if (fd >= 0) {
    const char byte = 's';
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
}

// Writes to the descriptor itself and not through log, whose sinks call this function. Partial
// writes are continued and interrupted ones retried; on another error the rest of the text is
// dropped.
void write_to_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// One piece of log output and the sink it came through; the flag travels in the reply, so the
// client can pick the matching writer.
struct StderrLine {
  bool progress = false;
  std::string text;
};

// The lines a connect writes to standard error, kept so that every report drawn from that
// connection shows them as the command's own connect would have.
class ConnectLines {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    active_ = true;
    lines_.clear();
  }
  std::vector<StderrLine> end() {
    std::lock_guard lock(mutex_);
    active_ = false;
    return std::exchange(lines_, {});
  }
  void add(bool progress, std::string_view text) {
    std::lock_guard lock(mutex_);
    // Text logged outside a connect is not kept, nor is anything after the 256th line of one
    // connect; the sinks still write both to standard error.
    if (active_ && lines_.size() < 256) lines_.push_back({progress, std::string(text)});
  }

 private:
  std::mutex mutex_;
  bool active_ = false;
  std::vector<StderrLine> lines_;
};

const char* link_name(LinkState state) {
  switch (state) {
    case LinkState::Live:
      return "live";
    case LinkState::Reconnecting:
      return "reconnecting";
    case LinkState::Stopped:
      return "stopped";
    case LinkState::Connecting:
      break;
  }
  return "connecting";
}

// The state and threads of one session. run is called once, and the helpers rely on the order it
// sets up.
class Server {
 public:
  Server(const Config& config, const SessionPaths& paths) : config_(config), paths_(paths) {}

  int run(Readiness& readiness);

 private:
  // Lives in a list because its thread keeps a reference to it, and list nodes stay in place while
  // others come and go. serve sets done when it has finished, which lets reap_clients join without
  // waiting long.
  struct Client {
    UniqueFd fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  std::optional<std::string> claim();
  void install_log_sinks();
  Feed::Connector connector();
  void consume(Receiver<FeedItem> items);
  void apply(FeedItem item);
  void accept_clients();
  void serve(Client& client);
  Json answer(const Request& request);
  Json report(const ReportRequest& request);
  Json session_info();
  void request_stop();
  [[nodiscard]] bool stop_requested() const;
  void reap_clients(bool all);

  // References, not copies: both objects must outlive the server.
  const Config& config_;
  const SessionPaths& paths_;
  // Holds the file lock; closing this descriptor, at the latest with the server, gives the
  // configuration free.
  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  ConnectLines connect_lines_;

  // Guards the members from state_ to last_request_, which the feed's connect, the consumer, the
  // clients and the acceptor share. The atomics after them are used without it.
  std::mutex mutex_;
  std::condition_variable changed_;
  AppState state_;
  LinkState link_ = LinkState::Connecting;
  bool ever_live_ = false;
  std::optional<std::string> fatal_;
  std::string broker_;
  std::vector<StderrLine> pending_lines_;  // of the connect whose snapshot comes next
  std::vector<StderrLine> shown_lines_;    // of the connection the state comes from
  std::optional<std::chrono::system_clock::time_point> connected_since_;
  std::optional<Clock::time_point> last_event_;
  std::uint64_t clients_served_ = 0;
  Clock::time_point last_request_ = Clock::now();
  std::atomic<bool> consumer_stop_{false};
  std::atomic<std::uint64_t> attached_{0};  // connections open now, the asking one included

  // Needs no lock: only the acceptor thread touches it until run has joined that thread, and run
  // itself afterwards.
  std::list<Client> clients_;
};

// Takes the lock before the socket, so of two sessions starting together only one gets as far as
// listen_at. Returns the problem's text, or none on success.
std::optional<std::string> Server::claim() {
  // The lock says which process owns this configuration's socket; it lives as long as the
  // process, so a crashed session leaves nothing that blocks the next one.
  lock_ = UniqueFd(::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_.valid()) return fmt::format("cannot open {}: {}", paths_.lock.string(), std::strerror(errno));
  // Without LOCK_NB a second session would hang until the first one ends instead of saying that
  // one is running.
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return fmt::format("a session is already running for {}", paths_.config.string());
    return fmt::format("cannot lock {}: {}", paths_.lock.string(), std::strerror(errno));
  }
  auto listener = listen_at(paths_.socket);
  if (!listener) return listener.error();
  listener_ = std::move(*listener);
  int pipe_fds[2];
  // Non-blocking, so neither the signal handler nor request_stop can hang on a full pipe; a byte
  // that no longer fits is not needed, as the pipe is readable already.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return fmt::format("cannot make a pipe: {}", std::strerror(errno));
  stop_read_ = UniqueFd(pipe_fds[0]);
  stop_write_ = UniqueFd(pipe_fds[1]);
  return std::nullopt;
}

// The sinks capture this, so run has to clear them before the server goes away.
void Server::install_log_sinks() {
  log::set_progress_sink([this](std::string_view text) {
    connect_lines_.add(true, text);
    write_to_stderr(text);
  });
  log::set_sink([this](std::string_view text) {
    connect_lines_.add(false, text);
    write_to_stderr(text);
  });
}

Feed::Connector Server::connector() {
  // The connect every front end uses (on IB each connection keeps the first one's client id).
  BrokerConnector connect = broker_connector(config_);
  return [this, connect = std::move(connect)](const Config& chosen, const ConnectOptions& options) {
    // Begins before the progress line, so that "Connecting to ..." is among the lines replayed
    // with each report.
    connect_lines_.begin();
    log::progress("Connecting to {}...\n", chosen.broker.base_url);
    auto session = connect(chosen, options);
    // Ends the recording after a failed connect too; the lines of that attempt are then dropped
    // here.
    std::vector<StderrLine> lines = connect_lines_.end();
    if (session) {
      // Locked only after the connect is over: holding the mutex during it would stall status
      // requests and waiting reports.
      std::lock_guard lock(mutex_);
      pending_lines_ = std::move(lines);
      broker_ = session->handle->broker_name();
    }
    return session;
  };
}

// Runs on the consumer thread. Each item changes the state under the mutex and then wakes those
// waiting for the first connection or a fatal error.
void Server::apply(FeedItem item) {
  std::lock_guard lock(mutex_);
  if (auto* snapshot = std::get_if<tui::feed::Snapshot>(&item)) {
    state_ = std::move(snapshot->state);
    // The lines move together with the state of the same connect, so a report never pairs old
    // state with the lines of a newer attempt.
    shown_lines_ = std::move(pending_lines_);
    connected_since_ = std::chrono::system_clock::now();
    last_event_ = Clock::now();
  } else if (auto* event = std::get_if<tui::feed::Event>(&item)) {
    state_.apply(std::move(event->event));
    last_event_ = Clock::now();
  } else if (auto* link = std::get_if<tui::feed::Link>(&item)) {
    link_ = link->state;
    // Never set back: the wait for a first connection is over for good, and later losses show in
    // link_ alone.
    if (link_ == LinkState::Live) ever_live_ = true;
    if (link_ != LinkState::Live) connected_since_.reset();
    if (link_ == LinkState::Reconnecting) {
      write_to_stderr(fmt::format("[session] {}: {}\n", link_name(link_), link->detail));
    }
  } else if (auto* entry = std::get_if<tui::feed::Log>(&item)) {
    write_to_stderr(fmt::format("[session] {}\n", entry->text));
  } else if (auto* fatal = std::get_if<tui::feed::Fatal>(&item)) {
    fatal_ = fatal->message;
  }
  changed_.notify_all();
}

// Wakes at least once per tick, so that consumer_stop_ is seen while the feed is silent. A
// disconnected channel ends it as well.
void Server::consume(Receiver<FeedItem> items) {
  while (!consumer_stop_.load()) {
    auto item = items.recv_timeout(kLoopTick);
    if (!item) {
      if (item.error() == RecvError::Disconnected) return;
      continue;
    }
    // Read before the move, which leaves the item's content unspecified.
    const bool fatal = std::holds_alternative<tui::feed::Fatal>(*item);
    apply(std::move(*item));
    // Comes after apply has stored the message, so a thread woken by the stop finds the reason in
    // fatal_.
    if (fatal) request_stop();
  }
}

// May be called repeatedly; further calls only add a byte to a pipe that is already readable.
void Server::request_stop() {
  const char byte = 's';
  [[maybe_unused]] const ssize_t ignored = ::write(stop_write_.get(), &byte, 1);
}

// Looks without waiting and leaves the byte in the pipe, so the answer stays true for the next
// caller.
bool Server::stop_requested() const {
  pollfd readable{stop_read_.get(), POLLIN, 0};
  return ::poll(&readable, 1, 0) > 0;
}

Json Server::session_info() {
  // One lock for the whole reply, so link, account and times belong to the same moment. What is
  // not known yet is sent as null.
  std::lock_guard lock(mutex_);
  Json info{{"v", kProtocolVersion}, {"kind", "session"}};
  info["broker"] = broker_.empty() ? Json(nullptr) : Json(broker_);
  std::optional<std::string> account = state_.current_account_id();
  info["account"] = account ? Json(*account) : Json(nullptr);
  info["link"] = link_name(link_);
  info["connectedSince"] =
      connected_since_
          ? Json(std::chrono::duration_cast<std::chrono::milliseconds>(connected_since_->time_since_epoch())
                     .count())
          : Json(nullptr);
  info["lastEventAgeMs"] =
      last_event_
          ? Json(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *last_event_).count())
          : Json(nullptr);
  info["clientsServed"] = clients_served_;
  info["clientsAttached"] = attached_.load();
  info["pid"] = ::getpid();
  info["idleLimitS"] = config_.session.idle_seconds ? Json(*config_.session.idle_seconds) : Json(nullptr);
  return info;
}

Json Server::report(const ReportRequest& request) {
  // A report for another account than this session's is not ours to give.
  if (request.account != config_.account.id) {
    return error_reply("other_account", "this session serves another account");
  }
  std::unique_lock lock(mutex_);
  // Until the first connection is up a report waits for it; afterwards a connection being
  // replaced is said, never papered over with the old state.
  const auto deadline = Clock::now() + kFirstConnectionWait;
  bool waited = false;
  // waited ends up true when one of the three events came and false when only the deadline ended
  // the loop. The mutex is free during wait_for, which lets apply go on.
  while (!(waited = ever_live_ || fatal_.has_value() || stop_requested()) && Clock::now() < deadline) {
    changed_.wait_for(lock, kLoopTick);
  }
  // Comes before the stop test: a fatal error also requests a stop, and the other order would hide
  // its message.
  if (fatal_) return error_reply("not_connected", *fatal_);
  if (stop_requested()) return error_reply("stopped", "the session was stopped");
  if (!waited) return error_reply("not_connected", "the session is still connecting");
  if (link_ != LinkState::Live) {
    return error_reply("reconnecting", fmt::format("the session is reconnecting to {}", broker_));
  }
  std::ostringstream out;
  // Written into memory under the mutex, so the state cannot change halfway through a report and a
  // slow client does not hold the lock.
  write_report(ReportChoice{.command = request.command,
                            .json = request.json,
                            .ids = request.ids,
                            .all = request.all,
                            .account_column = rules_of(config_.broker.broker_type).lists_every_account},
               state_, out);
  Json stderr_lines = Json::array();
  // Copied and not moved out, since later reports from the same connection show the lines again.
  for (const StderrLine& line : shown_lines_) {
    stderr_lines.push_back(Json{{"progress", line.progress}, {"text", line.text}});
  }
  return Json{{"v", kProtocolVersion},
              {"kind", "report"},
              {"exit", 0},
              {"stdout", out.str()},
              {"stderr", std::move(stderr_lines)}};
}

Json Server::answer(const Request& request) {
  {
    // Held only in this block: report and session_info lock the same mutex, which is not
    // recursive. Requests of all kinds push back the idle limit.
    std::lock_guard lock(mutex_);
    last_request_ = Clock::now();
  }
  switch (request.kind) {
    case RequestKind::Report: {
      Json reply = report(request.report);
      std::lock_guard lock(mutex_);
      // Counts answered reports, so one client asking twice adds 2, while errors and status
      // questions add nothing.
      if (reply["kind"] == "report") ++clients_served_;
      return reply;
    }
    case RequestKind::Session:
      return session_info();
    case RequestKind::Stop:
      log::line("[session] stop requested\n");
      request_stop();
      return Json{{"v", kProtocolVersion}, {"kind", "stopping"}};
    case RequestKind::Unknown:
      break;
  }
  return error_reply("unknown_kind", fmt::format("this session does not know \"{}\"", request.kind_name));
}

void Server::serve(Client& client) {
  LineReader reader(client.fd.get(), kMaxRequestBytes);
  for (;;) {
    // Passing the stop pipe lets a stop end this wait, so an attached client is told instead of
    // holding the shutdown for up to 30 s.
    auto line = reader.read_line(Clock::now() + kRequestWait, stop_read_.get());
    if (!line) {
      switch (line.error()) {
        case ReadError::Stopped:
          write_all(client.fd.get(), reply_line(error_reply("stopped", "the session was stopped")),
                    Clock::now() + kReplyWait);
          break;
        case ReadError::TooLong:
          write_all(client.fd.get(),
                    reply_line(error_reply("too_long",
                                           fmt::format("a request is at most {} bytes", kMaxRequestBytes))),
                    Clock::now() + kReplyWait);
          break;
        case ReadError::Timeout:
        case ReadError::Closed:
        case ReadError::Failed:
          break;
      }
      break;
    }
    auto request = parse_request(*line);
    if (!request) {
      write_all(client.fd.get(), reply_line(error_reply(request.error().code, request.error().message)),
                Clock::now() + kReplyWait);
      break;  // a client that speaks nonsense is not listened to further
    }
    Json reply = answer(*request);
    // A reply held back because the session stopped meanwhile is the stop's error.
    if (stop_requested() && reply["kind"] != "stopping" && reply["kind"] != "session") {
      reply = error_reply("stopped", "the session was stopped");
    }
    if (!write_all(client.fd.get(), reply_line(std::move(reply)), Clock::now() + kReplyWait)) break;
  }
  ::shutdown(client.fd.get(), SHUT_RDWR);
  // The peer sees the end through the shutdown above, although the descriptor is closed only when
  // the client is reaped. done comes last, as it offers the client to reap_clients.
  attached_.fetch_sub(1);
  client.done.store(true);
}

void Server::reap_clients(bool all) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (all || it->done.load()) {
      // The join must come before the erase: destroying a joinable thread terminates the process.
      // With all set it waits for running clients, so a stop has to be requested first.
      if (it->thread.joinable()) it->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::accept_clients() {
  for (;;) {
    reap_clients(false);
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    // The timeout lets finished clients be reaped and the idle limit be checked even when nobody
    // connects.
    const int ready = ::poll(fds, 2, static_cast<int>(kLoopTick.count()));
    if (ready < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
    if (const auto idle = config_.session.idle_seconds) {
      std::lock_guard lock(mutex_);
      const bool busy = std::ranges::any_of(clients_, [](const Client& c) { return !c.done.load(); });
      // With a limit of 600 the session ends 600 s after its last request, but not before it was
      // live once and not while a client is attached.
      if (ever_live_ && !busy && Clock::now() - last_request_ >= std::chrono::seconds(*idle)) {
        write_to_stderr("[session] idle limit reached; ending\n");
        return;
      }
    }
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) continue;
    // The socket's mode already keeps other users out; the kernel's word on who connected
    // is checked as well, on every connection.
    if (!peer_is_this_user(connection.get())) {
      const std::optional<uid_t> uid = peer_uid(connection.get());
      write_to_stderr(fmt::format("[session] refused a connection from uid {}\n",
                                  uid ? fmt::format("{}", *uid) : std::string("unknown")));
      continue;
    }
    // A 33rd client is told "busy". The write gets only 100 ms because it runs on the acceptor
    // thread and holds up other connections.
    if (clients_.size() >= kMaxClients) {
      write_all(connection.get(), reply_line(error_reply("busy", "the session serves too many clients")),
                Clock::now() + std::chrono::milliseconds(100));
      continue;
    }
    // Counted before the thread starts, since serve subtracts it again and the counter is
    // unsigned. The descriptor too must be in place by then, as serve reads from it at once.
    attached_.fetch_add(1);
    Client& client = clients_.emplace_back();
    client.fd = std::move(connection);
    client.thread = std::thread([this, &client] { serve(client); });
  }
}

// Calls readiness once on each path, with ready or failed. Returns 0 when the session was live at
// some time, otherwise 1.
int Server::run(Readiness& readiness) {
  if (auto problem = claim()) {
    readiness.failed(*problem);
    return 1;
  }
  // Set before the handlers are installed, so that the first signal already finds the pipe.
  g_stop_fd.store(stop_write_.get());
  // SIGTERM and SIGINT take the same way out as a stop request. SIGPIPE is ignored, so writing to
  // a client that has gone is an error of that write and not the end of the process.
  struct sigaction action {};
  action.sa_handler = request_stop_from_signal;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  install_log_sinks();

  auto [feed_out, feed_in] = make_channel<FeedItem>();
  Feed feed(config_, connector(), std::move(feed_out), nullptr);
  std::thread consumer([this, items = std::move(feed_in)]() mutable { consume(std::move(items)); });
  feed.start();

  // Ready once the first connection is up; a first connection that fails ends the session.
  std::thread acceptor([this] { accept_clients(); });
  // Clients are accepted already at this point; their reports wait in report until the first
  // connection is up.
  int status = 0;
  {
    std::unique_lock lock(mutex_);
    while (!(ever_live_ || fatal_.has_value() || stop_requested())) changed_.wait_for(lock, kLoopTick);
    if (ever_live_) {
      last_request_ = Clock::now();  // idle from here, not from the start of the connect
      std::optional<std::string> account = state_.current_account_id();
      readiness.ready(fmt::format("{} account {}, listening on {}", broker_, account.value_or("?"),
                                  paths_.socket.string()));
    } else {
      readiness.failed(fatal_.value_or("stopped before the connection was up"));
      status = 1;
    }
  }
  // The session spends its life in this join; it returns on a stop, at the idle limit or when poll
  // fails.
  acceptor.join();
  // New connections are refused from here; the clients still attached are told (serve).
  ::unlink(paths_.socket.c_str());
  listener_.reset();
  // Needed when the idle limit or a failed poll ended the acceptor, as the pipe may then be empty
  // and the clients would go on waiting for requests.
  request_stop();
  changed_.notify_all();
  // Clients are joined while the feed and the consumer still run, so replies under way are
  // finished first.
  reap_clients(true);
  feed.stop();
  consumer_stop_.store(true);
  consumer.join();
  // Only after the threads started here are joined, and before the server that the sinks capture
  // is destroyed.
  log::set_sink({});
  log::set_progress_sink({});
  // The pipe closes with the server; a later signal must not write to a descriptor number that was
  // reused.
  g_stop_fd.store(-1);
  write_to_stderr("[session] ended\n");
  return status;
}

}  // namespace

// The server lives on this stack frame, so its lock is released when this returns, after run has
// ended its threads.
int run_session_server(const Config& config, const SessionPaths& paths, Readiness& readiness) {
  Server server(config, paths);
  return server.run(readiness);
}

}  // namespace tollvane::cli::session
