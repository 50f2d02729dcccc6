#include "probe.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "probe_window.hpp"
#include "tollvane/log.hpp"

namespace tollvane::cli {
namespace {

constexpr std::chrono::seconds kListenTime{10};

std::string_view or_unknown(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view("?");
}

void report_handshake_orders(const AppState& state) {
  log::progress("Orders from WS handshake: {}\n", state.orders.size());
  for (const Order& order : state.orders) {
    log::progress("  [handshake] {} {} chain={}\n", or_unknown(order.instrument), or_unknown(order.status),
                  or_unknown(order.orderChainId));
  }
}

// Events queued before the request are not part of its answer: drop them, noting order lists.
void discard_queued_events(Receiver<BrokerEvent>& events) {
  while (auto event = events.try_recv()) {
    if (const auto* orders = std::get_if<event::Orders>(&*event)) {
      log::progress("[pre-POST ws] got {} orders\n", orders->orders.size());
    }
  }
}

// Pretty JSON of one order; an order that cannot be written (text that is not UTF-8)
// gives an empty line.
std::string order_text(const Order& order) {
  return order_json_text(order, 2);
}

// Listens until the deadline; returns the number of orders received.
std::size_t listen_for_orders(Receiver<BrokerEvent>& events, std::ostream& out) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kListenTime;
  std::size_t total = 0;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto event = events.recv_timeout(left);
    if (!event) {
      if (event.error() == RecvError::Disconnected) log::line("[ws] disconnected\n");
      break;
    }
    if (std::holds_alternative<event::Heartbeat>(*event)) continue;
    if (auto* orders = std::get_if<event::Orders>(&*event)) {
      total += orders->orders.size();
      out << "=== ORDERS event: account=" << orders->account_id << " count=" << orders->orders.size()
          << " ===\n";
      for (const Order& order : orders->orders) out << order_text(order) << '\n';
      out.flush();
      continue;
    }
    log::progress("[ws] other event: Discriminant({})\n", event->index());
  }
  return total;
}

// Steps after the start of the stream: the request and the listening.
int request_and_listen(BrokerSession& session, StreamStart& stream, std::ostream& out) {
  discard_queued_events(stream.events);

  auto window = compute_history_window(std::chrono::system_clock::now());
  if (!window) {
    log::line("{}\n", window.error());
    return 1;
  }
  log::progress("POST /api/orders/historyToOrders from={} to={} ({} -> {})\n", window->from_ms, window->to_ms,
                window->midnight_text, window->now_text);
  if (auto requested = session.handle->request_order_history(window->from_ms, window->to_ms); !requested) {
    log::line("POST failed: {}\n", requested.error().to_string());
    return 1;
  }
  log::progress("POST sent, listening for WS response...\n");

  const std::size_t total = listen_for_orders(stream.events, out);
  if (total > 0) {
    out << "Total orders received: " << total << '\n';
  } else {
    out << "No ORDERS events received within 10s after POST.\n";
  }
  out.flush();
  return 0;
}

}  // namespace

int run_probe_history(BrokerSession& session, std::ostream& out) {
  report_handshake_orders(session.state);

  if (!session.streamer) {
    log::line("Failed to start WS stream: {}\n",
              Error::websocket("the stream was already started").to_string());
    return 1;
  }
  auto started = session.streamer->start();
  if (!started) {
    log::line("Failed to start WS stream: {}\n", started.error().to_string());
    return 1;
  }
  const int status = request_and_listen(session, *started, out);
  // The thread handle is released without a join, then the receiving end; the producers are
  // stopped first and waited for (bounded), so that none of them still runs while the
  // process ends.
  end_stream(std::move(*started), ReaderEnd::Release);
  return status;
}

}  // namespace tollvane::cli
