#include "dxtrade/ws.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "dxtrade/ws_handshake.hpp"
#include "json/writer.hpp"
#include "tollvane/log.hpp"

namespace tollvane::dxtrade {
namespace {

// How the initial collection treats a tracking id found in a frame.
enum class TrackingRule { NewestWins, FirstOnly };

enum class PhaseEnd { AccountList, WindowPassed, ConnectionEnded };

// Applies every message of one text frame; true when one of them was the account list.
bool apply_frame(std::string_view text, AppState& state, std::string* tracking_id, TrackingRule rule) {
  AtmosphereFrame frame = parse_atmosphere_frame(text);
  if (tracking_id != nullptr && frame.tracking_id) {
    if (rule == TrackingRule::NewestWins || tracking_id->empty())
      *tracking_id = std::move(*frame.tracking_id);
  }
  bool had_account_list = false;
  for (DxTradeMessage& message : frame.messages) {
    had_account_list = had_account_list || std::holds_alternative<message::Accounts>(message);
    apply_message(state, std::move(message));
  }
  return had_account_list;
}

// One collection phase: reads while now is not later than `deadline`.
PhaseEnd collect_phase(const MessageSource& source, InitialSnapshot& snapshot,
                       SteadyClock::time_point deadline, TrackingRule rule, bool stop_at_account_list) {
  while (source.now() <= deadline) {
    auto received = source.receive();
    if (!received) return PhaseEnd::ConnectionEnded;
    if (!*received) continue;  // nothing yet
    const net::WsMessage& message = **received;
    switch (message.kind) {
      case net::WsMessageKind::Close:
        return PhaseEnd::ConnectionEnded;
      case net::WsMessageKind::Binary:
        break;
      case net::WsMessageKind::Text:
        if (apply_frame(message.payload, snapshot.state, &snapshot.tracking_id, rule) &&
            stop_at_account_list) {
          return PhaseEnd::AccountList;
        }
        break;
    }
  }
  return PhaseEnd::WindowPassed;
}

}  // namespace

InitialSnapshot collect_initial_snapshot(const MessageSource& source) {
  InitialSnapshot snapshot;
  PhaseEnd first = collect_phase(source, snapshot, source.now() + SNAPSHOT_WINDOW, TrackingRule::NewestWins,
                                 /*stop_at_account_list=*/true);
  if (first == PhaseEnd::AccountList) {
    // What follows the account list (metrics, orders, routes, settings) usually comes at once.
    collect_phase(source, snapshot, source.now() + GRACE_WINDOW, TrackingRule::FirstOnly,
                  /*stop_at_account_list=*/false);
  }
  snapshot.state.connection_status = "Connected";
  snapshot.state.connected = true;
  return snapshot;
}

void drain_messages(const MessageSource& source, AppState& state, SteadyClock::time_point deadline) {
  while (source.now() < deadline) {
    auto received = source.receive();
    if (!received) return;
    if (!*received) continue;
    const net::WsMessage& message = **received;
    if (message.kind == net::WsMessageKind::Close) return;
    if (message.kind == net::WsMessageKind::Text)
      apply_frame(message.payload, state, nullptr, TrackingRule::FirstOnly);
  }
}

void pump_events(const MessageSource& source, Sender<BrokerEvent>& events) {
  for (;;) {
    auto received = source.receive();
    if (!received) return;
    if (!*received) {
      // Wakes the consumer, and finds out whether anybody still listens.
      if (!events.send(event::Heartbeat{})) return;
      continue;
    }
    net::WsMessage& message = **received;
    if (message.kind == net::WsMessageKind::Close) return;
    if (message.kind != net::WsMessageKind::Text) continue;
    AtmosphereFrame frame = parse_atmosphere_frame(message.payload);
    for (DxTradeMessage& decoded : frame.messages) {
      for (BrokerEvent& event : into_broker_events(std::move(decoded))) {
        if (!events.send(std::move(event))) return;
      }
    }
  }
}

Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie_header) {
  auto request = build_ws_upgrade_request(base_url, cookie_header);
  if (!request) return fail(std::move(request.error()));
  auto connection = net::WebSocket::connect(*request, WS_CONNECT_TIMEOUT);
  if (!connection) return fail(std::move(connection.error()));

  set_read_timeout(*connection, HANDSHAKE_READ_TIMEOUT);
  net::WebSocket& socket = *connection;
  MessageSource source{[&socket] { return socket.receive(); }};
  InitialSnapshot snapshot = collect_initial_snapshot(source);
  return HandshakeResult{std::move(snapshot.state), std::move(snapshot.tracking_id), std::move(*connection)};
}

void set_read_timeout(net::WebSocket& connection, std::optional<std::chrono::milliseconds> timeout) {
  (void)connection.set_read_timeout(timeout);
}

void apply_message(AppState& state, DxTradeMessage message) {
  for (BrokerEvent& event : into_broker_events(std::move(message))) state.apply(std::move(event));
}

Result<void> write_user_settings(net::WebSocket& connection, const nlohmann::json& message) {
  std::string text = json::write_compact(message);
  log::debug("[ws] Writing user settings: {}\n", text);
  return connection.send_text(text);
}

DxTradeStreamer::DxTradeStreamer(net::WebSocket connection)
    : connection_(std::make_unique<net::WebSocket>(std::move(connection))) {}

Result<StreamStart> DxTradeStreamer::start() {
  if (!connection_) return fail(Error::websocket("the push stream was already started"));
  set_read_timeout(*connection_, READER_READ_TIMEOUT);
  auto [sender, receiver] = make_channel<BrokerEvent>();
  try {
    std::thread reader([connection = std::move(connection_), events = std::move(sender)]() mutable {
      net::WebSocket& socket = *connection;
      pump_events(MessageSource{[&socket] { return socket.receive(); }}, events);
      (void)socket.close();
    });
    return StreamStart{std::move(receiver), ReaderThread(std::move(reader))};
  } catch (const std::system_error& error) {
    return fail(Error::io(fmt::format("cannot start the push reader thread: {}", error.what())));
  }
}

}  // namespace tollvane::dxtrade
