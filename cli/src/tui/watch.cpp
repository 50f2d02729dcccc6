#include "tui/watch.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <curses.h>
#include <fmt/format.h>

#include "commands/commands.hpp"
#include "interrupt_scope.hpp"
#include "tollvane/broker_rules.hpp"
#include "tollvane/log.hpp"
#include "tui/feed.hpp"
#include "tui/hotkeys.hpp"
#include "tui/screen.hpp"
#include "tui/theme.hpp"
#include "tui/wake_pipe.hpp"
#include "tui/watch_controller.hpp"
#include "tui/watch_host.hpp"
#include "tui/worker.hpp"

namespace tollvane::cli {
namespace tui {
namespace {

using Clock = std::chrono::steady_clock;

// ncurses for the life of the object; endwin() on every way out.
class Terminal {
 public:
  explicit Terminal(const Theme& theme) {
    initscr();
    raw();  // Ctrl+C and the other control keys arrive as keys; SIGINT from elsewhere still quits
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    install_theme(theme);
  }
  ~Terminal() { endwin(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
};

// The `[tui] debug_log` file: diagnostic lines, readable by the user alone. A file that
// already exists is made so before anything is written to it (it may have been created
// with the usual 0644); one that is not the user's own regular file is not written to.
class DebugLog {
 public:
  explicit DebugLog(const std::optional<std::string>& path) {
    if (!path || path->empty()) return;
    fd_ = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd_ < 0) {
      error_ = fmt::format("cannot open the debug log {}: {}", *path, std::strerror(errno));
      return;
    }
    if (auto refused = make_private(); refused) {
      error_ = fmt::format("not writing the debug log {}: {}", *path, *refused);
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DebugLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  void write(std::string_view line) {
    if (fd_ < 0) return;
    std::lock_guard lock(mutex_);
    while (!line.empty()) {
      const ssize_t written = ::write(fd_, line.data(), line.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

 private:
  // Why the open file cannot hold the log, or nothing once it is the user's regular file
  // with mode 0600.
  [[nodiscard]] std::optional<std::string> make_private() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return fmt::format("cannot inspect it: {}", std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return std::string("it is not a regular file");
    if (info.st_uid != ::geteuid()) return std::string("it belongs to another user");
    if ((info.st_mode & 077) != 0 && ::fchmod(fd_, 0600) != 0)
      return fmt::format("cannot make it readable by its owner alone: {}", std::strerror(errno));
    return std::nullopt;
  }

  int fd_ = -1;
  std::mutex mutex_;
  std::optional<std::string> error_;
};

bool terminal_speaks_utf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::string_view(codeset) == "UTF-8";
}

// The screen's program around its logic: the terminal's keys, the feed's thread and
// channel, the errand thread, and the loop that sleeps in poll() on the keyboard and on news.
class WatchApp final : public WatchHost {
 public:
  WatchApp(const Config& config, WakePipe& wake, HotkeySet hotkeys)
      : config_(config), wake_(wake), controller_(config, std::move(hotkeys), *this) {
    auto [feed_out, feed_in] = make_channel<FeedItem>();
    feed_items_.emplace(std::move(feed_in));
    auto [task_out, task_in] = make_channel<std::function<void()>>();
    task_sender_.emplace(std::move(task_out));
    tasks_.emplace(std::move(task_in));
    feed_sender_.emplace(feed_out);
    // The screen connects again after a lost connection or an ended session and on an
    // account switch, through the connect every front end uses (on IB each connection keeps
    // the first one's client id, so the orders placed earlier stay ours to cancel).
    feed_ = std::make_unique<Feed>(config, broker_connector(config), std::move(feed_out),
                                   [this] { wake_.wake(); });
    feed_->set_quote_symbols(controller_.model().watchlist());
  }

  // Lines from anywhere in the program, while the screen is up.
  void log_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (feed_sender_) feed_sender_->send(feed::Log{LogKind::Info, std::string(line)});
    wake_.wake();
  }

  void add_warnings(const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings) controller_.model().add_log(LogKind::Warning, warning);
  }

  // The screen's loop; returns when the user quits, a signal arrives or the first connection fails.
  void run(bool unicode) {
    WatchModel& model = controller_.model();
    feed_->start();
    const auto refresh = std::chrono::milliseconds(config_.tui.refresh_ms);
    auto last_draw = Clock::now() - refresh;
    auto last_tick = Clock::now();
    while (!controller_.quitting() && !InterruptScope::fired()) {
      auto now = Clock::now();
      if (now - last_tick >= std::chrono::seconds(1)) {
        model.dirty = true;  // the ages on screen move on
        last_tick = now;
      }
      if (model.dirty && now - last_draw >= refresh) {
        draw_screen(ScreenView{model, controller_.hotkeys(), controller_.modal(), now, unicode});
        model.dirty = false;
        last_draw = now;
      }
      auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(last_tick + std::chrono::seconds(1) - now);
      if (model.dirty) {
        wait =
            std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(last_draw + refresh - now));
      }
      pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_.read_end(), POLLIN, 0}};
      const int ready = ::poll(watched, 2, static_cast<int>(std::max<long long>(0, wait.count())));
      if (ready < 0 && errno != EINTR) break;
      if (watched[1].revents & POLLIN) {
        wake_.drain();
        drain_news();
      }
      if (watched[0].revents & (POLLHUP | POLLERR)) break;  // the terminal went away
      read_keys();
    }
  }

  // Ends the feed and the errands; the terminal must already be restored. The handle first,
  // so that no queued errand sends anything; then the feed, whose stop also cuts short a
  // connection attempt and the session's requests in flight (an order excepted, which runs
  // to its own end); then the errand thread.
  void shut_down() {
    if (controller_.handle()) controller_.handle()->disconnect();
    feed_->stop();
    worker_.stop();
  }

  [[nodiscard]] const std::optional<std::string>& fatal() const { return controller_.fatal(); }

  // --- what the screen's logic asks of the program ---

  void submit(std::function<void()> job) override { worker_.submit(std::move(job)); }

  void post_task(std::function<void()> task) override {
    task_sender_->send(std::move(task));
    wake_.wake();
  }

  void set_quote_symbols(std::vector<std::string> symbols) override {
    feed_->set_quote_symbols(std::move(symbols));
  }

  void switch_account(std::string account_id) override { feed_->switch_account(std::move(account_id)); }

 private:
  void drain_news() {
    while (auto item = feed_items_->try_recv()) controller_.take(std::move(*item), Clock::now());
    while (auto task = tasks_->try_recv()) (*task)();
  }

  // --- keys ---

  void read_keys() {
    while (true) {
      wint_t code = 0;
      const int kind = get_wch(&code);
      if (kind == ERR) return;
      KeyChord chord{kind == KEY_CODE_YES, static_cast<int>(code), false};
      if (!chord.function_key && chord.code == 27) {
        wint_t next = 0;
        const int next_kind = get_wch(&next);  // Alt arrives as Escape and the key at once
        if (next_kind != ERR) chord = KeyChord{next_kind == KEY_CODE_YES, static_cast<int>(next), true};
      }
      if (!chord.function_key && chord.code == '\r') chord.code = '\n';
      if (chord.function_key && chord.code == KEY_RESIZE) {
        controller_.model().dirty = true;
        continue;
      }
      handle_key(chord);
      if (controller_.quitting()) return;
    }
  }

  void handle_key(const KeyChord& chord) {
    if (!chord.function_key && !chord.alt && chord.code == 3) {  // Ctrl+C
      controller_.quit();
      return;
    }
    controller_.press(chord);
  }

  const Config& config_;
  WakePipe& wake_;
  std::optional<Sender<FeedItem>> feed_sender_;
  std::optional<Receiver<FeedItem>> feed_items_;
  std::optional<Sender<std::function<void()>>> task_sender_;
  std::optional<Receiver<std::function<void()>>> tasks_;
  std::unique_ptr<Feed> feed_;
  WatchController controller_;
  // Declared last: destroyed (joined) first, while everything its jobs touch still exists.
  Worker worker_;
};

}  // namespace
}  // namespace tui

int run_watch(const Config& config) {
  using namespace tui;
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    log::line("watch needs a terminal on standard input and output\n");
    return 2;
  }
  std::setlocale(LC_ALL, "");
  const bool unicode = terminal_speaks_utf8();
  const char* no_color = std::getenv("NO_COLOR");
  const ThemeChoice theme = choose_theme(config.theme, no_color != nullptr && *no_color != '\0');
  HotkeySet hotkeys = resolve_hotkeys(config.hotkeys);
  const std::vector<std::string> hotkey_warnings = hotkeys.warnings;

  WakePipe wake;
  if (!wake.ok()) {
    log::line("watch: cannot create a pipe: {}\n", std::strerror(errno));
    return 1;
  }
  DebugLog debug_log(config.tui.debug_log);
  WatchApp app(config, wake, std::move(hotkeys));
  // From here until the terminal is restored, nothing may write to the terminal directly.
  log::set_sink([&](std::string_view line) {
    debug_log.write(line);
    app.log_line(line);
  });
  // Progress lines (connecting, threads ending, events passed over) are not news to a
  // trader: the debug log keeps them, the event log does not show them.
  log::set_progress_sink([&](std::string_view line) { debug_log.write(line); });
  if (theme.warning) app.add_warnings({*theme.warning});
  if (debug_log.error()) app.add_warnings({*debug_log.error()});
  app.add_warnings(hotkey_warnings);

  std::optional<std::string> crash;
  {
    // The signals that end the screen wake its poll; the previous handlers come back afterwards.
    InterruptScope signals(InterruptScope::kStopSignals, wake.write_end());
    Terminal terminal(theme.theme);
    try {
      app.run(unicode);
    } catch (const std::exception& error) {
      crash = error.what();
    }
  }  // the terminal is itself again here, whatever happened above
  log::set_sink([&](std::string_view line) { debug_log.write(line); });
  app.shut_down();
  log::set_sink({});
  log::set_progress_sink({});
  if (crash) {
    log::line("watch: internal error: {}\n", *crash);
    return 1;
  }
  if (app.fatal()) {
    log::line("Connection failed: {}\n", *app.fatal());
    hint_when_credentials_missing(config);
    return 1;
  }
  if (InterruptScope::fired()) return 128 + InterruptScope::signal_number();
  return 0;
}

}  // namespace tollvane::cli
