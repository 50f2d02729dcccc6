/*
 * Applies broker events to the account state held in memory. The handler for each event type
 * replaces or updates the fields it concerns, and metrics, orders and positions belong to the
 * current account. Accounts and AccountSwitched events decide which account that is and clear the
 * lists when it changes. Orders and positions that name an account before one is current wait in
 * the pending maps for an Accounts event, while metrics are cached per account so that a switch
 * can bring them back. No lock is taken here, so overlapping use of one AppState needs
 * synchronisation outside.
 */
#include "tollvane/state.hpp"

#include <algorithm>
#include <type_traits>

#include "log/debug_format.hpp"
#include "tollvane/log.hpp"

namespace tollvane {
namespace {

namespace dbg = debug_format;

// Positions often arrive with only an instrument id; take the symbol from the first
// known instrument with that id.
void fill_missing_symbols(std::vector<Position>& positions, const std::vector<Instrument>& instruments) {
  for (auto& position : positions) {
    // A symbol that is already set is kept, and a position without an instrument id cannot be
    // looked up.
    if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) continue;
    const auto& instrument_id = *position.positionKey->instrumentId;
    auto match = std::find_if(instruments.begin(), instruments.end(),
                              [&](const Instrument& instrument) { return instrument.id == instrument_id; });
    // With no match the symbol stays unset; the position itself is kept.
    if (match != instruments.end()) position.symbol = match->symbol;
  }
}

std::optional<std::string> id_of(const std::optional<Account>& account) {
  if (!account) return std::nullopt;
  return account->id;
}

// Returns a copy, so the cache keeps its entry for the next switch. Nothing comes back when there
// is no id or no metrics have been cached for it.
std::optional<AccountMetrics> cached_metrics(const std::map<std::string, AccountMetrics>& cache,
                                             const std::optional<std::string>& account_id) {
  if (!account_id) return std::nullopt;
  auto found = cache.find(*account_id);
  if (found == cache.end()) return std::nullopt;
  return found->second;
}

// An order matches by code, or failing that by symbol, but then only if it is already rejected.
// With code "77" and symbol "ABC", an order whose orderId is "77" matches in any status, while
// another order for "ABC" matches only with status "REJECTED".
bool rejection_matches(const Order& order, const event::OrderRejection& rejection) {
  // The emptiness checks keep a rejection without a code or symbol from matching orders that lack
  // one too.
  if (!rejection.code.empty() && (order.orderCode == rejection.code || order.orderId == rejection.code))
    return true;
  return !rejection.symbol.empty() && order.instrument == rejection.symbol && order.status == "REJECTED";
}

}  // namespace

std::optional<std::string> AppState::current_account_id() const {
  return id_of(current_account);
}

// Data without an account id is taken to be for the current account, and while no account is
// current every id is accepted. Callers that must tell accounts apart in that state have to test
// current_account first.
bool AppState::is_current_account(const std::string& account_id) const {
  if (account_id.empty() || !current_account) return true;
  return account_id == current_account->id;
}

bool AppState::has_user_route() const {
  if (!current_account) return false;
  // For account "A1" the key is "DEFAULT_ORDER_ROUTE_A1 STOCK". Only the key's presence counts;
  // its value is not looked at.
  return user_settings.contains(fmt::format("DEFAULT_ORDER_ROUTE_{} {}", current_account->id, "STOCK"));
}

// Takes the event by value so that the handlers can move its lists into the state instead of
// copying them.
void AppState::apply(BrokerEvent event) {
  std::visit(
      [this](auto&& e) {
        using E = std::decay_t<decltype(e)>;

        if constexpr (std::is_same_v<E, event::Accounts>) {
          auto old_id = current_account_id();
          // Read before e.current is moved from below.
          auto new_id = id_of(e.current);
          log::debug("[state] ACCOUNTS: old_current={} new_current={} available={}\n", dbg::of(old_id),
                     dbg::of(new_id), e.accounts.size());
          // A repeated Accounts event for the same account keeps its metrics, positions and
          // orders; only a change of id drops them.
          if (old_id != new_id) {
            metrics = cached_metrics(metrics_cache, new_id);
            positions.clear();
            orders.clear();
            log::debug("[state] Account changed — metrics_cached={}\n", metrics.has_value());
          }
          current_account = std::move(e.current);
          accounts = std::move(e.accounts);
          if (current_account) {
            const std::string& id = current_account->id;
            // The lists were cleared above if the account changed, so the buffered ones must be
            // put in place after that. Symbols are filled in now rather than on arrival, so
            // instruments received in the meantime count.
            if (auto held = pending_positions.find(id); held != pending_positions.end()) {
              auto list = std::move(held->second);
              // The list is moved out first because erasing invalidates the iterator.
              pending_positions.erase(held);
              fill_missing_symbols(list, instruments);
              log::debug("[state] Applying {} buffered positions for account {}\n", list.size(), id);
              positions = std::move(list);
            }
            if (auto held = pending_orders.find(id); held != pending_orders.end()) {
              auto list = std::move(held->second);
              pending_orders.erase(held);
              log::debug("[state] Applying {} buffered orders for account {}\n", list.size(), id);
              orders = std::move(list);
            }
          }
          // Lists held for any other account are stale once the broker has named one.
          pending_positions.clear();
          pending_orders.clear();

        } else if constexpr (std::is_same_v<E, event::AccountSwitched>) {
          auto old_id = current_account_id();
          log::debug("[state] ACCOUNT_SWITCHED: old={} new={}\n", dbg::of(old_id), e.account_id);
          auto found = std::find_if(accounts.begin(), accounts.end(),
                                    [&](const Account& account) { return account.id == e.account_id; });
          // The event carries only an id and the account's details come from the known list, so an
          // unknown id leaves the state as it was.
          if (found == accounts.end()) {
            log::debug("[state] ACCOUNT_SWITCHED: account {} not found in accounts list\n", e.account_id);
            return;
          }
          // With no account current, old_id is empty and equals no id, so a first switch counts as
          // a change.
          const bool same = old_id == e.account_id;
          current_account = *found;
          // Unlike in the Accounts handler, metrics are reloaded even when the account is the
          // same, and become empty if none are cached.
          metrics = cached_metrics(metrics_cache, e.account_id);
          if (!same) {
            positions.clear();
            orders.clear();
          }
          log::debug("[state] Switched to account {}, same={}, metrics_cached={}\n", e.account_id, same,
                     metrics.has_value());

        } else if constexpr (std::is_same_v<E, event::Metrics>) {
          const bool matches = is_current_account(e.account_id);
          log::debug("[state] ACCOUNT_METRICS accountId={} current={} matches={}\n",
                     dbg::quoted(e.account_id), dbg::of(current_account_id()), matches);
          // Metrics of other accounts are cached too, ready for a later switch. This copy must be
          // made before the move below empties e.metrics.
          if (!e.account_id.empty()) metrics_cache.insert_or_assign(e.account_id, e.metrics);
          if (matches) {
            log::debug("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}\n",
                       dbg::of(e.metrics.equity), dbg::of(e.metrics.stockBuyingPower),
                       dbg::of(e.metrics.openPl), dbg::of(e.metrics.dayClosedPl));
            metrics = std::move(e.metrics);
          }

        } else if constexpr (std::is_same_v<E, event::Orders>) {
          // This test has to come first, since is_current_account accepts every id while no
          // account is current and lists of different accounts would overwrite each other. A later
          // list for the same account replaces the held one. Once an account is current, lists for
          // other accounts are dropped.
          if (!current_account && !e.account_id.empty()) {
            pending_orders.insert_or_assign(e.account_id, std::move(e.orders));
          } else if (is_current_account(e.account_id)) {
            orders = std::move(e.orders);
          }

        } else if constexpr (std::is_same_v<E, event::Positions>) {
          // Held back in the same way as orders, with symbols left unfilled until the list is
          // applied.
          if (!current_account && !e.account_id.empty()) {
            pending_positions.insert_or_assign(e.account_id, std::move(e.positions));
          } else if (is_current_account(e.account_id)) {
            fill_missing_symbols(e.positions, instruments);
            positions = std::move(e.positions);
          }

        } else if constexpr (std::is_same_v<E, event::Instruments>) {
          for (auto& instrument : e.instruments) {
            log::debug("[state] INSTRUMENT sym={} additionalFields={}\n", dbg::of(instrument.symbol),
                       dbg::of(instrument.additionalFields));
            // Instruments are replaced by symbol here, although fill_missing_symbols looks them up
            // by id.
            auto same_symbol =
                std::find_if(instruments.begin(), instruments.end(),
                             [&](const Instrument& known) { return known.symbol == instrument.symbol; });
            if (same_symbol != instruments.end()) {
              *same_symbol = std::move(instrument);
            } else {
              instruments.push_back(std::move(instrument));
            }
          }

        } else if constexpr (std::is_same_v<E, event::Quote>) {
          const PriceQuote& update = e.quote;
          log::debug("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}\n", update.symbol,
                     dbg::of(update.bid), dbg::of(update.ask), dbg::of(update.last));
          // An update is merged into the symbol's entry rather than assigned over it; a new entry
          // starts out default-made and needs its symbol set first.
          auto [entry, inserted] = quotes.try_emplace(update.symbol);
          if (inserted) entry->second.symbol = update.symbol;
          entry->second.merge(update);

        } else if constexpr (std::is_same_v<E, event::ShortLocateDestinations>) {
          log::debug("[state] SHORT_LOCATE_DESTINATIONS: {}\n", dbg::of(e.destinations));
          short_locate_destinations = std::move(e.destinations);

        } else if constexpr (std::is_same_v<E, event::ShortLocateUpdate>) {
          log::debug("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}\n", e.request.id,
                     e.request.symbol, to_string(e.request.status));
          // A known id is updated in place, so requests keep the order in which they first
          // arrived.
          auto known =
              std::find_if(short_locate_requests.begin(), short_locate_requests.end(),
                           [&](const ShortLocateRequest& request) { return request.id == e.request.id; });
          if (known != short_locate_requests.end()) {
            *known = std::move(e.request);
          } else {
            short_locate_requests.push_back(std::move(e.request));
          }

        } else if constexpr (std::is_same_v<E, event::OrderRejection>) {
          log::debug("[state] ORDER_REJECTION: code={} symbol={} reason={}\n", e.code, e.symbol, e.reason);
          // The loop does not stop at the first match, so one rejection can put its reason on
          // several orders.
          for (auto& order : orders) {
            if (rejection_matches(order, e)) order.rejectReason = e.reason;
          }

        } else if constexpr (std::is_same_v<E, event::DefaultRoutes>) {
          log::debug("[state] DEFAULT_ROUTES: {}\n", dbg::of(e.routes));
          default_routes = std::move(e.routes);

        } else if constexpr (std::is_same_v<E, event::UserSettings>) {
          log::debug("[state] USER_SETTINGS: {} keys\n", e.settings.size());
          user_settings = std::move(e.settings);

        } else if constexpr (std::is_same_v<E, event::Connectivity>) {
          // The link's state is the front end's to show; the account state is unchanged.
          log::debug("[state] CONNECTIVITY: up={} code={}\n", e.up, e.code);

        } else {
          // Checked only when this branch is compiled for a type, so an event type added without a
          // handler breaks the build instead of being ignored.
          static_assert(std::is_same_v<E, event::Heartbeat>, "every event alternative is handled");
        }
      },
      std::move(event));
}

}  // namespace tollvane
