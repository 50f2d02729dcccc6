/*
 * Turns key chords and feed items into changes to the model, the open pop-up and the broker
 * handle. A snapshot brings the handle, and any link state other than live takes it away. A key
 * goes to the open pop-up, whose reaction is carried out here, or else to a hotkey or a built-in
 * command; orders and cancels are passed on to the trading object. Broker calls made here run as
 * errands holding their own copy of the handle, and their results return as posted tasks, so the
 * model and the pop-up change only on the screen's thread.
 */
#include "tui/watch_controller.hpp"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tollvane::cli::tui {

// The trading member is built by its initializer in the class and holds references to the config,
// model, pop-up, handle and host, so those must stay declared before it. Through them it sees each
// change made here.
WatchController::WatchController(const Config& config, HotkeySet hotkeys, WatchHost& host)
    : config_(config), host_(host), hotkeys_(std::move(hotkeys)) {
  model_.allow_live = config.account.allow_live;
  model_.set_configured_watchlist(config.tui.watchlist);
}

void WatchController::take(FeedItem item, SteadyTime now) {
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, feed::Snapshot>) {
          // The handle is used on the next line, so a snapshot must carry one.
          handle_ = value.handle;
          model_.broker_name = handle_->broker_name();
          model_.reset_state(std::move(value.state), now);
          // Rebuilt only after reset_state, because the watchlist includes the symbols of the new
          // positions. A symbol counted here gets no subscribe errand later on this connection.
          subscribed_.clear();
          for (const std::string& symbol : model_.watchlist()) subscribed_.insert(symbol);
        } else if constexpr (std::is_same_v<T, feed::Event>) {
          // Asked before the event is moved into the model; a change of positions can bring new
          // symbols into the watchlist.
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
          // Both reset_state and apply set last_update, so an empty one means no snapshot ever
          // arrived. Otherwise the screen stays up with the last known state.
          if (!model_.last_update) {  // never connected: nothing to show
            fatal_ = value.message;
            quit_ = true;
          }
        }
      },
      item);
}

void WatchController::subscribe_new_symbols() {
  std::vector<std::string> fresh;
  for (const std::string& symbol : model_.watchlist()) {
    if (subscribed_.insert(symbol).second) fresh.push_back(symbol);
  }
  // The feed is told even when there is no handle: the next connection then subscribes the new
  // symbols itself.
  host_.set_quote_symbols(model_.watchlist());
  if (fresh.empty() || !handle_) return;
  // The copied handle keeps the broker object alive if the screen drops its own while the errand
  // waits or runs.
  host_.submit([this, handle = handle_, fresh] {
    auto done = handle->subscribe_quotes(fresh);
    if (!done) {
      std::string message = fmt::format("quotes not subscribed: {}", done.error().to_string());
      host_.post_task([this, message] { model_.add_log(LogKind::Warning, message); });
    }
  });
}

void WatchController::press(const KeyChord& key) {
  model_.dirty = true;
  if (!std::holds_alternative<std::monostate>(modal_)) {
    // The reaction is taken out by value before it is acted on, since carrying it out may destroy
    // the pop-up that gave it.
    PopupReaction reaction = std::visit(
        [&](auto& open) -> PopupReaction {
          if constexpr (std::is_same_v<std::decay_t<decltype(open)>, std::monostate>) {
            return reaction::Stay{};
          } else {
            return open.press(key);
          }
        },
        modal_);
    carry_out(std::move(reaction));
    return;
  }
  // A hotkey bound to the same chord as a built-in key wins.
  if (const Hotkey* hotkey = hotkeys_.find(key)) {
    trading_.press_hotkey(*hotkey);
    return;
  }
  if (auto command = builtin_command(key)) execute(*command);
}

// Staying, searching and checking an order leave the pop-up open. The answer owns its values, so
// they outlast the pop-up.
void WatchController::carry_out(PopupReaction answer) {
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, reaction::Stay>) {
          // the pop-up took the key itself
        } else if constexpr (std::is_same_v<T, reaction::Search>) {
          search(value.query);
        } else if constexpr (std::is_same_v<T, reaction::CheckOrder>) {
          trading_.check_ticket(value.order);
        } else {
          // Clearing it after the action instead would wipe out any pop-up that the action opens.
          modal_ = std::monostate{};  // every other answer closes the pop-up first
          if constexpr (std::is_same_v<T, reaction::Confirmed>) {
            std::visit(
                [&](auto& action) {
                  using A = std::decay_t<decltype(action)>;
                  if constexpr (std::is_same_v<A, confirmed::ArmHotkeys>) {
                    trading_.arm();
                  } else {
                    // Every confirmed action other than arming lands here and must carry orders to
                    // cancel; a new kind of confirmation needs its own branch above.
                    trading_.cancel(std::move(action.orders));
                  }
                },
                value.action);
          } else if constexpr (std::is_same_v<T, reaction::Declined>) {
            model_.add_log(LogKind::Info, value.log_line);
          } else if constexpr (std::is_same_v<T, reaction::SwitchAccount>) {
            trading_.switch_to(value.account);
          } else if constexpr (std::is_same_v<T, reaction::AddSymbol>) {
            add_symbol(value.symbol);
          } else if constexpr (std::is_same_v<T, reaction::SendOrder>) {
            trading_.send_ticket(value.order, value.check_refused);
          }
        }
      },
      answer);
}

// The lookup runs as an errand; its answer reaches the search only while it is still open
// with that query.
void WatchController::search(const std::string& query) {
  auto* open = std::get_if<SearchModal>(&modal_);
  if (open == nullptr) return;
  if (!handle_) {
    open->not_connected();
    return;
  }
  if (query.empty()) return;
  open->started();
  host_.submit([this, handle = handle_, query] {
    auto found = handle->search_symbol(query);
    host_.post_task([this, query, found = std::move(found)] {
      // Fetched again, because the pop-up seen when the errand was sent may have been closed or
      // replaced since.
      auto* still_open = std::get_if<SearchModal>(&modal_);
      if (still_open == nullptr) return;  // closed meanwhile
      still_open->take_answer(query, found);
      model_.dirty = true;
    });
  });
}

// Reached only with no pop-up open and no hotkey on the key, so the pop-ups set here never replace
// an open one.
void WatchController::execute(Command command) {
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
      trading_.open_ticket(command == Command::Buy ? "BUY" : "SELL");
      break;
    case Command::Cancel:
      trading_.ask_cancel_selected();
      break;
    case Command::CancelAll:
      trading_.ask_cancel_all();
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
      trading_.ask_arm();
      break;
    case Command::Quit:
      quit_ = true;
      break;
  }
}

void WatchController::add_symbol(const std::string& symbol) {
  // The watchlist must grow first, since subscribe_new_symbols finds new symbols by reading it.
  model_.add_to_watchlist(symbol);
  model_.add_log(LogKind::Info, fmt::format("{} added to the watchlist", symbol));
  subscribe_new_symbols();
}

}  // namespace tollvane::cli::tui
