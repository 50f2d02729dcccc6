#pragma once
// Everything the live screen shows, kept on the screen's thread: the account state as the
// events left it, plus what only the screen needs — the connection's state, when things last
// changed, the equity over the session, the event log, the watchlist, the selection and the
// ARMED/SAFE switch of the hotkeys. Changing it marks it dirty; drawing clears the mark.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tollvane/events.hpp"
#include "tollvane/state.hpp"
#include "tollvane/types.hpp"

namespace tollvane::cli::tui {

enum class LinkState { Connecting, Live, Reconnecting, Stopped };
const char* to_string(LinkState state);

enum class LogKind { Info, Warning, Error, Fill, Rejection, Connection, Order };

struct LogEntry {
  std::chrono::system_clock::time_point at;
  LogKind kind = LogKind::Info;
  std::string text;
};

enum class Panel { Positions, Orders, Watchlist };
inline constexpr int kPanelCount = 3;

using SteadyTime = std::chrono::steady_clock::time_point;

class WatchModel {
 public:
  static constexpr std::size_t kLogCapacity = 500;
  static constexpr std::size_t kEquityPoints = 240;

  AppState state;
  std::string broker_name;
  LinkState link = LinkState::Connecting;
  std::string link_detail;  // why disconnected, next attempt ...
  // While the broker has lost its own link to its servers (the connection to it still up):
  // its code, shown in the header; no quotes arrive meanwhile.
  std::optional<int> broker_link_lost;
  std::optional<SteadyTime> last_update;
  bool armed = false;
  bool allow_live = false;
  std::vector<double> equity_history;
  std::deque<LogEntry> log;
  Panel focus = Panel::Positions;
  std::map<Panel, std::size_t> selection;

  // Replaces the state with a fresh snapshot (at connect and after every reconnection);
  // the session's equity history, log and watchlist stay.
  void reset_state(AppState snapshot, SteadyTime now);
  // Folds one event in, noting fills, rejections and status changes in the log.
  void apply(BrokerEvent event, SteadyTime now);
  void add_log(LogKind kind, std::string text);

  // The positions' symbols, then the configured and added ones, each once.
  [[nodiscard]] std::vector<std::string> watchlist() const;
  void add_to_watchlist(const std::string& symbol);
  void set_configured_watchlist(std::vector<std::string> symbols);

  // Working orders: those without a final status.
  [[nodiscard]] std::vector<const Order*> working_orders() const;

  // The symbol under the cursor of the focused panel.
  [[nodiscard]] std::optional<std::string> selected_symbol() const;
  [[nodiscard]] const Order* selected_order() const;
  [[nodiscard]] std::optional<Position> position_in(const std::string& symbol) const;
  [[nodiscard]] std::optional<std::chrono::milliseconds> quote_age(const std::string& symbol,
                                                                   SteadyTime now) const;
  // Last traded price, else the middle of bid and ask, else the one side there is.
  [[nodiscard]] std::optional<double> mark_price(const std::string& symbol) const;
  // The first last price seen this session, for the watchlist's change column.
  [[nodiscard]] std::optional<double> session_open(const std::string& symbol) const;
  // The last price's change since the session's first one; none until the last price has
  // moved away from that reference once (before, a change of zero would tell nothing).
  [[nodiscard]] std::optional<double> session_change(const std::string& symbol) const;
  [[nodiscard]] bool account_is_live() const;

  void move_selection(int delta);
  void next_panel();
  [[nodiscard]] std::size_t rows_in(Panel panel) const;

  bool dirty = true;

 private:
  void note_order_changes(const std::vector<Order>& orders);
  void note_equity();
  void clamp_selection();

  std::vector<std::string> configured_watchlist_;
  std::vector<std::string> added_watchlist_;
  std::map<std::string, SteadyTime> quote_received_;
  std::map<std::string, double> session_open_;
  std::set<std::string> moved_since_open_;  // symbols whose last price left the session's first
  // The account the equity history belongs to: a switch to another starts it afresh, so
  // the change "this session" never spans two accounts.
  std::optional<std::string> equity_account_;
  std::map<std::string, std::string> order_status_;  // order label -> last status seen
};

}  // namespace tollvane::cli::tui
