/*
 * Translates one decoded push message into broker-neutral events by visiting its variant and
 * picking the branch for its type at compile time. Most branches move the payload into a single
 * event; the market data and short-locate order lists are spread into one event per entry. The
 * function keeps no state of its own, so the result depends on the message alone.
 */
#include "dxtrade/broker_events.hpp"

#include <type_traits>

#include "dxtrade/handle_excerpt.hpp"
#include "dxtrade/wire_conversions.hpp"
#include "tollvane/log.hpp"

namespace tollvane::dxtrade {

std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
  std::vector<BrokerEvent> events;
  // The message is visited as an rvalue, but m has a name and is therefore an lvalue inside the
  // lambda. Each field needs its own std::move, or it would be copied.
  std::visit(
      [&events](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, message::Accounts>) {
          event::Accounts out;
          out.accounts.reserve(m.available.size());
          for (auto& account : m.available) out.accounts.push_back(std::move(account).into_normalized());
          // Without a current account the event's own field stays unset, and the list is still
          // delivered.
          if (m.current) out.current = std::move(*m.current).into_normalized();
          events.emplace_back(std::move(out));
        } else if constexpr (std::is_same_v<M, message::AccountSwitched>) {
          events.emplace_back(event::AccountSwitched{std::move(m.account_id)});
        } else if constexpr (std::is_same_v<M, message::Metrics>) {
          events.emplace_back(event::Metrics{std::move(m.account_id), std::move(m.metrics)});
        } else if constexpr (std::is_same_v<M, message::Orders>) {
          events.emplace_back(event::Orders{std::move(m.account_id), std::move(m.orders)});
        } else if constexpr (std::is_same_v<M, message::Positions>) {
          events.emplace_back(event::Positions{std::move(m.account_id), std::move(m.positions)});
        } else if constexpr (std::is_same_v<M, message::Instruments>) {
          events.emplace_back(event::Instruments{std::move(m.instruments)});
        } else if constexpr (std::is_same_v<M, message::Quotes> || std::is_same_v<M, message::Trades> ||
                             std::is_same_v<M, message::Summaries>) {
          // Three quotes give three events in list order; an empty list gives none.
          for (auto& quote : m.quotes) events.emplace_back(event::Quote{std::move(quote)});
        } else if constexpr (std::is_same_v<M, message::ShortLocateDestinations>) {
          events.emplace_back(event::ShortLocateDestinations{std::move(m.destinations)});
        } else if constexpr (std::is_same_v<M, message::ShortLocateUpdate>) {
          events.emplace_back(event::ShortLocateUpdate{std::move(m.request)});
        } else if constexpr (std::is_same_v<M, message::ShortLocateOrders>) {
          for (auto& request : m.requests) events.emplace_back(event::ShortLocateUpdate{std::move(request)});
        } else if constexpr (std::is_same_v<M, message::DefaultRoutes>) {
          events.emplace_back(event::DefaultRoutes{std::move(m.routes)});
        } else if constexpr (std::is_same_v<M, message::UserSettings>) {
          events.emplace_back(event::UserSettings{std::move(m.settings)});
        } else if constexpr (std::is_same_v<M, message::OrderRejection>) {
          events.emplace_back(
              event::OrderRejection{std::move(m.code), std::move(m.symbol), std::move(m.reason)});
        } else {
          // A new message alternative without a branch above stops the build here instead of being
          // dropped silently at run time.
          static_assert(std::is_same_v<M, message::Unhandled>, "every message alternative is mapped");
          // Asked first so that the body is not written out as text when debug lines are off.
          if (log::debug_enabled()) {
            log::debug("[ws] Unhandled message type={} body={}\n", m.message_type,
                       excerpt(compact_or_empty(m.body), 200));
          }
        }
      },
      std::move(message));
  return events;
}

}  // namespace tollvane::dxtrade
