#include "tui/watch.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <curses.h>
#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/order_building.hpp"
#include "commands/order_check_text.hpp"
#include "tollvane/broker_rules.hpp"
#include "tollvane/log.hpp"
#include "tui/feed.hpp"
#include "tui/hotkeys.hpp"
#include "tui/keymap.hpp"
#include "tui/modal.hpp"
#include "tui/order_rules.hpp"
#include "tui/screen.hpp"
#include "tui/theme.hpp"
#include "tui/wake_pipe.hpp"
#include "tui/worker.hpp"

namespace tollvane::cli {
namespace tui {
namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_signal = 0;
int g_wake_fd = -1;

extern "C" void on_watch_signal(int number) {
  g_signal = number;
  if (g_wake_fd >= 0) {
    const char byte = 's';
    [[maybe_unused]] ssize_t ignored = ::write(g_wake_fd, &byte, 1);
  }
}

// The signals that end the screen; the previous handlers come back afterwards.
class SignalGuard {
 public:
  explicit SignalGuard(int wake_fd) {
    g_wake_fd = wake_fd;
    struct sigaction action {};
    action.sa_handler = on_watch_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &previous_[i]);
  }
  ~SignalGuard() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
    g_wake_fd = -1;
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
};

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

class WatchApp {
 public:
  WatchApp(const Config& config, WakePipe& wake, HotkeySet hotkeys)
      : config_(config), wake_(wake), hotkeys_(std::move(hotkeys)) {
    model_.allow_live = config.account.allow_live;
    model_.set_configured_watchlist(config.tui.watchlist);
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
    feed_->set_quote_symbols(model_.watchlist());
  }

  // Lines from anywhere in the program, while the screen is up.
  void log_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (feed_sender_) feed_sender_->send(feed::Log{LogKind::Info, std::string(line)});
    wake_.wake();
  }

  void add_warnings(const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings) model_.add_log(LogKind::Warning, warning);
  }

  // The screen's loop; returns when the user quits, a signal arrives or the first connection fails.
  void run(bool unicode) {
    feed_->start();
    const auto refresh = std::chrono::milliseconds(config_.tui.refresh_ms);
    auto last_draw = Clock::now() - refresh;
    auto last_tick = Clock::now();
    while (!quit_ && g_signal == 0) {
      auto now = Clock::now();
      if (now - last_tick >= std::chrono::seconds(1)) {
        model_.dirty = true;  // the ages on screen move on
        last_tick = now;
      }
      if (model_.dirty && now - last_draw >= refresh) {
        draw_screen(ScreenView{model_, hotkeys_, modal_, now, unicode});
        model_.dirty = false;
        last_draw = now;
      }
      auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(last_tick + std::chrono::seconds(1) - now);
      if (model_.dirty) {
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
    if (handle_) handle_->disconnect();
    feed_->stop();
    worker_.stop();
  }

  [[nodiscard]] const std::optional<std::string>& fatal() const { return fatal_; }

 private:
  void drain_news() {
    while (auto item = feed_items_->try_recv()) handle_feed(std::move(*item));
    while (auto task = tasks_->try_recv()) (*task)();
  }

  void post_task(std::function<void()> task) {
    task_sender_->send(std::move(task));
    wake_.wake();
  }

  void handle_feed(FeedItem item) {
    const auto now = Clock::now();
    std::visit(
        [&](auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, feed::Snapshot>) {
            handle_ = value.handle;
            model_.broker_name = handle_->broker_name();
            model_.reset_state(std::move(value.state), now);
            subscribed_.clear();
            for (const std::string& symbol : model_.watchlist()) subscribed_.insert(symbol);
          } else if constexpr (std::is_same_v<T, feed::Event>) {
            const bool positions = std::holds_alternative<event::Positions>(value.event);
            model_.apply(std::move(value.event), now);
            if (positions) subscribe_new_symbols();
          } else if constexpr (std::is_same_v<T, feed::Link>) {
            model_.link = value.state;
            model_.link_detail = value.detail;
            if (value.state != LinkState::Live) handle_.reset();  // no trading on a connection being replaced
            model_.dirty = true;
          } else if constexpr (std::is_same_v<T, feed::Log>) {
            model_.add_log(value.kind, value.text);
          } else if constexpr (std::is_same_v<T, feed::Fatal>) {
            model_.add_log(LogKind::Error, value.message);
            model_.link = LinkState::Stopped;
            model_.link_detail = "gave up";
            handle_.reset();
            if (!model_.last_update) {  // never connected: nothing to show
              fatal_ = value.message;
              quit_ = true;
            }
          }
        },
        item);
  }

  void subscribe_new_symbols() {
    std::vector<std::string> fresh;
    for (const std::string& symbol : model_.watchlist()) {
      if (subscribed_.insert(symbol).second) fresh.push_back(symbol);
    }
    feed_->set_quote_symbols(model_.watchlist());
    if (fresh.empty() || !handle_) return;
    worker_.submit([this, handle = handle_, fresh] {
      auto done = handle->subscribe_quotes(fresh);
      if (!done) {
        std::string message = fmt::format("quotes not subscribed: {}", done.error().to_string());
        post_task([this, message] { model_.add_log(LogKind::Warning, message); });
      }
    });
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
        model_.dirty = true;
        continue;
      }
      handle_key(chord);
      if (quit_) return;
    }
  }

  void handle_key(const KeyChord& chord) {
    model_.dirty = true;
    if (!chord.function_key && !chord.alt && chord.code == 3) {  // Ctrl+C
      quit_ = true;
      return;
    }
    if (!std::holds_alternative<std::monostate>(modal_)) {
      modal_key(chord);
      return;
    }
    if (const Hotkey* hotkey = hotkeys_.find(chord)) {
      press_hotkey(*hotkey);
      return;
    }
    if (auto command = builtin_command(chord)) execute(*command);
  }

  void execute(Command command) {
    switch (command) {
      case Command::Up:
        model_.move_selection(-1);
        break;
      case Command::Down:
        model_.move_selection(1);
        break;
      case Command::NextPanel:
        model_.next_panel();
        break;
      case Command::Buy:
      case Command::Sell:
        open_ticket(command == Command::Buy ? "BUY" : "SELL");
        break;
      case Command::Cancel:
        ask_cancel_selected();
        break;
      case Command::CancelAll:
        ask_cancel_all();
        break;
      case Command::Accounts:
        modal_ = AccountsModal{model_.state.accounts, 0};
        break;
      case Command::Search:
        modal_ = SearchModal{};
        break;
      case Command::Help:
        modal_ = HelpModal{};
        break;
      case Command::Arm:
        ask_arm();
        break;
      case Command::Quit:
        quit_ = true;
        break;
    }
  }

  void modal_key(const KeyChord& chord) {
    const bool escape = !chord.function_key && !chord.alt && chord.code == 27;
    const bool enter = chord.function_key ? chord.code == KEY_ENTER : chord.code == '\n';
    bool up = chord.function_key && chord.code == KEY_UP;
    bool down = chord.function_key && chord.code == KEY_DOWN;
    if (std::holds_alternative<HelpModal>(modal_)) {
      modal_ = std::monostate{};
    } else if (auto* confirm = std::get_if<ConfirmModal>(&modal_)) {
      const bool yes = !chord.function_key && (chord.code == 'y' || chord.code == 'Y');
      auto on_yes = std::move(confirm->on_yes);
      const std::string declined = std::move(confirm->declined);
      modal_ = std::monostate{};
      if (yes) {
        on_yes();
      } else {
        model_.add_log(LogKind::Info, declined);
      }
    } else if (auto* ticket = std::get_if<TicketModal>(&modal_)) {
      switch (ticket->ticket.press(chord)) {
        case Ticket::Outcome::Stay:
          break;
        case Ticket::Outcome::Leave:
          modal_ = std::monostate{};
          break;
        case Ticket::Outcome::Review:
          if (auto order = ticket->ticket.order()) check_ticket(*order);
          break;
        case Ticket::Outcome::Send: {
          auto order = ticket->ticket.order();
          const bool refused = ticket->ticket.check_refused();
          modal_ = std::monostate{};
          if (!order || !check_gate()) break;
          if (refused) model_.add_log(LogKind::Warning, "sending although the broker's check refused it");
          send_order(*order, Checked::Yes);
          break;
        }
      }
    } else if (auto* accounts = std::get_if<AccountsModal>(&modal_)) {
      // The list moves with j/k as the panels do (it takes no typed text).
      const bool plain = !chord.function_key && !chord.alt;
      up = up || (plain && chord.code == 'k');
      down = down || (plain && chord.code == 'j');
      if (escape) {
        modal_ = std::monostate{};
      } else if (up && accounts->selected > 0) {
        --accounts->selected;
      } else if (down && accounts->selected + 1 < accounts->accounts.size()) {
        ++accounts->selected;
      } else if (enter && accounts->selected < accounts->accounts.size()) {
        const Account chosen = accounts->accounts[accounts->selected];
        modal_ = std::monostate{};
        switch_to(chosen);
      }
    } else if (auto* search = std::get_if<SearchModal>(&modal_)) {
      search_key(*search, chord, escape, enter, up, down);
    }
  }

  void search_key(SearchModal& search, const KeyChord& chord, bool escape, bool enter, bool up, bool down) {
    if (escape) {
      modal_ = std::monostate{};
    } else if (up && search.selected > 0) {
      --search.selected;
    } else if (down && search.selected + 1 < search.results.size()) {
      ++search.selected;
    } else if (enter && !search.results.empty()) {
      const auto symbol = search.results[search.selected].symbol;
      modal_ = std::monostate{};
      if (symbol) add_symbol(*symbol);
    } else if (enter && !search.query.empty() && handle_) {
      search.searching = true;
      search.message.clear();
      worker_.submit([this, handle = handle_, query = search.query] {
        auto found = handle->search_symbol(query);
        post_task([this, query, found = std::move(found)] {
          auto* open = std::get_if<SearchModal>(&modal_);
          if (open == nullptr || open->query != query) return;  // closed or changed meanwhile
          open->searching = false;
          if (!found) {
            open->message = found.error().to_string();
          } else {
            open->results = *found;
            open->selected = 0;
            if (open->results.empty()) open->message = "No matches.";
          }
          model_.dirty = true;
        });
      });
    } else if (enter && !handle_) {
      search.message = "not connected";
    } else if (chord.function_key && chord.code == KEY_BACKSPACE) {
      if (!search.query.empty()) search.query.pop_back();
      search.results.clear();
    } else if (!chord.function_key && (chord.code == 127 || chord.code == 8)) {
      if (!search.query.empty()) search.query.pop_back();
      search.results.clear();
    } else if (!chord.function_key && !chord.alt && chord.code >= 0x20 && chord.code < 0x7F &&
               search.query.size() < 32) {
      search.query += static_cast<char>(chord.code);
      search.results.clear();
      search.message.clear();
    }
  }

  void add_symbol(const std::string& symbol) {
    model_.add_to_watchlist(symbol);
    model_.add_log(LogKind::Info, fmt::format("{} added to the watchlist", symbol));
    subscribe_new_symbols();
  }

  void switch_to(const Account& account) {
    if (model_.state.current_account_id() == account.id) return;
    if (!account.is_paper() && !config_.account.allow_live) {
      model_.add_log(
          LogKind::Error,
          fmt::format("account {} is live; set allow_live = true in [account] to use it", account.id));
      return;
    }
    model_.add_log(LogKind::Connection, fmt::format("switching to account {}", account.id));
    handle_.reset();
    feed_->switch_account(account.id);
  }

  // --- trading ---

  // Arming makes every hotkey send at once, without a ticket or a question: it is asked
  // for; going back to SAFE is not.
  void ask_arm() {
    if (model_.armed) {
      model_.armed = false;
      model_.add_log(LogKind::Warning, "hotkeys SAFE: they only show what they would send");
      return;
    }
    modal_ = ConfirmModal{"Arm the hotkeys? ARMED, they send orders at once, without a question",
                          [this] {
                            model_.armed = true;
                            model_.add_log(LogKind::Warning, "hotkeys ARMED: they send orders at once");
                          },
                          "hotkeys stay SAFE"};
  }

  static OrderTicket order_ticket(const OrderIntent& order) {
    OrderTicket ticket = build_ticket(order.side, order.symbol, order.quantity, order.limit_price,
                                      order.stop_price, order.time_in_force);
    ticket.position_effect = order.position_effect;
    return ticket;
  }

  // The broker's check of the ticket's order, on the errand thread; its answer goes to the
  // ticket if the ticket still shows that order.
  void check_ticket(const OrderIntent& order) {
    if (!handle_) {
      if (auto* open = std::get_if<TicketModal>(&modal_))
        open->ticket.set_check(order, {"Broker check:  check unavailable (not connected)"}, false);
      return;
    }
    worker_.submit([this, handle = handle_, order] {
      const OrderCheck check = handle->check_order(order_ticket(order));
      post_task([this, order, lines = order_check_lines(check),
                 refused = check.verdict == OrderCheck::Verdict::Refused]() mutable {
        if (auto* open = std::get_if<TicketModal>(&modal_))
          open->ticket.set_check(order, std::move(lines), refused);
        model_.dirty = true;
      });
    });
  }

  // Whether trading is possible now; logs the reason when not.
  bool check_gate() {
    const TradeGate gate{handle_ != nullptr && model_.link == LinkState::Live, model_.account_is_live(),
                         config_.account.allow_live};
    if (auto refusal = trade_refusal(gate)) {
      model_.add_log(LogKind::Error, "trading refused: " + *refusal);
      return false;
    }
    return true;
  }

  void open_ticket(const std::string& side) {
    auto symbol = model_.selected_symbol();
    if (!symbol) {
      model_.add_log(LogKind::Warning, "select a symbol first (positions, orders or watchlist)");
      return;
    }
    if (!check_gate()) return;
    std::optional<double> price;
    if (auto quote = model_.state.quotes.find(*symbol); quote != model_.state.quotes.end()) {
      price = side == "BUY" ? quote->second.ask : quote->second.bid;
    }
    modal_ = TicketModal{Ticket(*symbol, side, price)};
  }

  void press_hotkey(const Hotkey& hotkey) {
    const std::string symbol = model_.selected_symbol().value_or("");
    MarketView market;
    if (auto quote = model_.state.quotes.find(symbol); quote != model_.state.quotes.end()) {
      market.bid = quote->second.bid;
      market.ask = quote->second.ask;
    }
    market.age = model_.quote_age(symbol, Clock::now());
    auto order = hotkey_order(hotkey, symbol, market, model_.position_in(symbol),
                              rules_of(config_.broker.broker_type));
    const std::string name = fmt::format("hotkey {} ({})", hotkey.key_text, to_string(hotkey.action));
    if (!order) {
      model_.add_log(LogKind::Warning, fmt::format("{}: nothing sent: {}", name, order.error()));
      return;
    }
    // Closing the whole position takes its working closing orders with it.
    std::vector<Order> closing;
    if (hotkey.action == HotkeyAction::ClosePosition) {
      const auto position = model_.position_in(symbol);
      const double held = position ? position_quantity(*position) : 0.0;
      for (const Order* working : closing_orders(model_.working_orders(), symbol, held)) {
        // One that cannot be cancelled from here stays; ARMED, the log says why.
        const bool cancellable =
            model_.armed ? !say_if_uncancellable(*working)
                         : !entered_in_tws(*working) && !(handle_ && handle_->cannot_cancel(*working));
        if (cancellable) closing.push_back(*working);
      }
    }
    if (!model_.armed) {
      // One line each, so that none is cut at the panel's edge.
      for (const Order& working : closing) {
        model_.add_log(LogKind::Info, fmt::format("SAFE {}: would first cancel closing order {}", name,
                                                  order_summary(working)));
      }
      model_.add_log(LogKind::Info, fmt::format("SAFE {}: would send {}", name, order->describe()));
      return;
    }
    if (!check_gate()) return;
    if (hotkey.action == HotkeyAction::ClosePosition) {
      close_with_orders(*order, std::move(closing));
      return;
    }
    send_order(*order);
  }

  static Result<std::string> reply_of(Result<SubmittedOrder> sent) {
    if (!sent) return fail(std::move(sent.error()));
    return std::move(sent->reply);
  }

  // Whether the broker's check of an order has already been shown (the ticket's review).
  enum class Checked { No, Yes };

  // Sends once; a failure is reported, never retried (the order may be live anyway).
  void send_order(const OrderIntent& order, Checked checked = Checked::No) {
    model_.add_log(LogKind::Order, "sending " + order.describe());
    worker_.submit([this, handle = handle_, order, checked] { place_now(*handle, order, checked); });
  }

  // On the errand thread: sends `order` once and logs the outcome. An order the ticket has
  // checked goes out as the ticket built it; a hotkey's order as the platform's own client
  // sends one (after its pre-check, where it has one).
  void place_now(BrokerHandle& handle, const OrderIntent& order, Checked checked = Checked::No) {
    if (!handle.is_connected()) {  // the session ended while the order waited its turn
      post_task([this, order] {
        model_.add_log(LogKind::Error,
                       fmt::format("not sent: {}: the session is being replaced", order.describe()));
      });
      return;
    }
    Result<std::string> sent =
        order.close_position_code
            ? handle.close_position(*order.close_position_code, order.symbol)
            : reply_of(handle.submit_order(order_ticket(order), checked == Checked::Yes
                                                                    ? Precheck::Done
                                                                    : Precheck::AsThePlatformDoes));
    // A session the platform ended refused the request (401/403), or the handle refused to
    // send it; otherwise a failure may have come after the platform took the order.
    std::string message =
        sent ? fmt::format("sent {}", order.describe())
        : !handle.is_connected()
            ? fmt::format("order not placed: {} (the session ended)", sent.error().to_string())
            : fmt::format(
                  "order failed: {} - it may be live all the same; check "
                  "the orders panel",
                  sent.error().to_string());
    post_task([this, ok = sent.has_value(), message] {
      model_.add_log(ok ? LogKind::Order : LogKind::Error, message);
    });
  }

  // Closes a whole position: first cancels its working closing orders (they would open a
  // new position if they filled after the close), then sends the close once. A cancel that
  // fails does not hold the close back; the log names the order that may still work.
  void close_with_orders(const OrderIntent& close, std::vector<Order> closing) {
    for (const Order& order : closing) {
      model_.add_log(LogKind::Order, fmt::format("cancelling closing order {} before closing the position",
                                                 order_summary(order)));
    }
    model_.add_log(LogKind::Order, "sending " + close.describe());
    worker_.submit([this, handle = handle_, close, closing = std::move(closing)] {
      for (const Order& order : closing) cancel_now(*handle, order);
      place_now(*handle, close);
    });
  }

  std::string cancel_id(const Order& order) const {
    return rules_of(config_.broker.broker_type).cancel_key(order);
  }

  void cancel(std::vector<Order> orders) {
    for (const Order& order : orders) {
      model_.add_log(LogKind::Order, fmt::format("cancelling order {}", order.orderId.value_or("?")));
    }
    worker_.submit([this, handle = handle_, orders = std::move(orders)] {
      for (const Order& order : orders) cancel_now(*handle, order);
    });
  }

  // On the errand thread: sends the cancel of `order` once and logs the outcome.
  void cancel_now(BrokerHandle& handle, const Order& order) {
    const std::string id = order.orderId.value_or("?");
    if (!handle.is_connected()) {
      post_task([this, id] {
        model_.add_log(LogKind::Error,
                       fmt::format("cancel of order {} not sent: the session is being replaced", id));
      });
      return;
    }
    auto done = handle.cancel_order(order.account.value_or(""), cancel_id(order));
    std::string message = done ? fmt::format("cancel sent for order {}", id)
                               : fmt::format("cancel of order {} failed: {}", id, done.error().to_string());
    post_task([this, ok = done.has_value(), message] {
      model_.add_log(ok ? LogKind::Order : LogKind::Error, message);
    });
  }

  // The gateway refuses a cancel by id for an order entered in TWS: it is never sent one.
  void say_entered_in_tws(const Order& order) {
    model_.add_log(LogKind::Error, fmt::format("order {} was entered in TWS: cancel it there or from "
                                               "client id 0; nothing sent",
                                               order_label(order)));
  }

  // Whether `order` cannot be cancelled from here (entered in TWS, or placed by another IB
  // API client); logs why.
  bool say_if_uncancellable(const Order& order) {
    if (entered_in_tws(order)) {
      say_entered_in_tws(order);
      return true;
    }
    auto reason = handle_ ? handle_->cannot_cancel(order) : std::nullopt;
    if (reason)
      model_.add_log(LogKind::Error, fmt::format("order {} {}; nothing sent", order_label(order), *reason));
    return reason.has_value();
  }

  void ask_cancel_selected() {
    if (model_.focus != Panel::Orders) {
      ask_cancel_symbol();
      return;
    }
    const Order* order = model_.selected_order();
    if (order == nullptr) {
      model_.add_log(LogKind::Warning, "no working order selected");
      return;
    }
    if (say_if_uncancellable(*order)) return;
    if (!check_gate()) return;
    Order chosen = *order;
    modal_ = ConfirmModal{fmt::format("Cancel order {}?", order_summary(chosen)),
                          [this, chosen] { cancel({chosen}); }};
  }

  // `c` on the positions or the watchlist: the working orders of the selected symbol.
  void ask_cancel_symbol() {
    const auto symbol = model_.selected_symbol();
    if (!symbol) {
      model_.add_log(LogKind::Warning, "select a symbol or, on the orders panel (Tab), an order first");
      return;
    }
    std::vector<Order> working;
    bool any_uncancellable = false;
    for (const Order* order : model_.working_orders()) {
      if (order_instrument(*order) != *symbol) continue;
      if (say_if_uncancellable(*order)) {
        any_uncancellable = true;
      } else {
        working.push_back(*order);
      }
    }
    if (working.empty()) {
      if (!any_uncancellable) model_.add_log(LogKind::Info, fmt::format("no working orders in {}", *symbol));
      return;
    }
    if (!check_gate()) return;
    std::string question = working.size() == 1
                               ? fmt::format("Cancel order {}?", order_summary(working.front()))
                               : fmt::format("Cancel all {} working orders in {}?", working.size(), *symbol);
    modal_ = ConfirmModal{std::move(question), [this, working = std::move(working)] { cancel(working); }};
  }

  void ask_cancel_all() {
    std::vector<Order> working;
    bool any_uncancellable = false;
    for (const Order* order : model_.working_orders()) {
      if (say_if_uncancellable(*order)) {
        any_uncancellable = true;
      } else {
        working.push_back(*order);
      }
    }
    if (working.empty()) {
      if (!any_uncancellable) model_.add_log(LogKind::Info, "no working orders");
      return;
    }
    if (!check_gate()) return;
    const std::size_t count = working.size();
    modal_ = ConfirmModal{fmt::format("Cancel all {} working order{}?", count, count == 1 ? "" : "s"),
                          [this, working = std::move(working)] { cancel(working); }};
  }

  const Config& config_;
  WakePipe& wake_;
  HotkeySet hotkeys_;
  WatchModel model_;
  Modal modal_;
  std::optional<Sender<FeedItem>> feed_sender_;
  std::optional<Receiver<FeedItem>> feed_items_;
  std::optional<Sender<std::function<void()>>> task_sender_;
  std::optional<Receiver<std::function<void()>>> tasks_;
  std::unique_ptr<Feed> feed_;
  std::shared_ptr<BrokerHandle> handle_;
  std::set<std::string> subscribed_;
  std::optional<std::string> fatal_;
  bool quit_ = false;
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
    SignalGuard signals(wake.write_end());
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
  if (g_signal != 0) return 128 + g_signal;
  return 0;
}

}  // namespace tollvane::cli
