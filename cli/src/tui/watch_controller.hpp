#pragma once
// The live screen without its terminal: what every key does and how the feed's news changes
// the picture. It lives on the screen's thread; keys come in as chords already read from the
// terminal, the feed's items as values, and what takes a round trip to the broker goes out
// as an errand of its host. The terminal, the signals and the threads are the caller's.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tollvane/broker.hpp"
#include "tollvane/config.hpp"
#include "tui/feed.hpp"
#include "tui/hotkeys.hpp"
#include "tui/keymap.hpp"
#include "tui/modal.hpp"
#include "tui/trading.hpp"
#include "tui/watch_host.hpp"
#include "tui/watch_model.hpp"

namespace tollvane::cli::tui {

class WatchController {
 public:
  WatchController(const Config& config, HotkeySet hotkeys, WatchHost& host);
  WatchController(const WatchController&) = delete;
  WatchController& operator=(const WatchController&) = delete;

  // One key: the open pop-up takes it first, then a configured hotkey, then a built-in key.
  void press(const KeyChord& key);
  // One item of the feed, as it arrives on the screen's thread.
  void take(FeedItem item, SteadyTime now);

  void quit() { quit_ = true; }
  [[nodiscard]] bool quitting() const { return quit_; }
  // Why the screen ended before it ever connected.
  [[nodiscard]] const std::optional<std::string>& fatal() const { return fatal_; }

  [[nodiscard]] WatchModel& model() { return model_; }
  [[nodiscard]] const Modal& modal() const { return modal_; }
  [[nodiscard]] const HotkeySet& hotkeys() const { return hotkeys_; }
  [[nodiscard]] const std::shared_ptr<BrokerHandle>& handle() const { return handle_; }

 private:
  void execute(Command command);
  void carry_out(PopupReaction reaction);
  void search(const std::string& query);
  void subscribe_new_symbols();
  void add_symbol(const std::string& symbol);

  const Config& config_;
  WatchHost& host_;
  HotkeySet hotkeys_;
  WatchModel model_;
  Modal modal_;
  std::shared_ptr<BrokerHandle> handle_;
  Trading trading_{config_, model_, modal_, handle_, host_};
  std::set<std::string> subscribed_;
  std::optional<std::string> fatal_;
  bool quit_ = false;
};

}  // namespace tollvane::cli::tui
