/*
 * Runs the push connection from the upgrade to the end of the reader thread. handshake connects
 * and has collect_initial_snapshot read in two timed phases, applying each text frame's messages
 * to an AppState; drain_messages can add more to that state. DxTradeStreamer::start then gives the
 * connection to a thread in which pump_events sends the events through a channel instead of
 * applying them. The loops see the connection only as a MessageSource, and both routes use
 * parse_atmosphere_frame and into_broker_events. Ownership of the connection moves along this
 * path, so draining and writing settings must come before start.
 */
#include "dxtrade/ws.hpp"
#include "dxtrade/atmosphere_frame.hpp"
#include "dxtrade/broker_events.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dxtrade/envelope.hpp"
#include "dxtrade/ws_handshake.hpp"
#include "json/writer.hpp"
#include "net/tls_socket.hpp"
#include "tollvane/log.hpp"
#include "tollvane/number_text.hpp"

namespace tollvane::dxtrade {
namespace {

// How the initial collection treats a tracking id found in a frame.
enum class TrackingRule { NewestWins, FirstOnly };

// Tells collect_initial_snapshot whether to go on to the grace phase and whether that phase ran
// its full time; why a connection ended is in the report.
enum class PhaseEnd { AccountList, WindowPassed, ConnectionEnded };

// Applies every message of one text frame; true when one of them was the account list.
// With a report, notes what the frame brought.
bool apply_frame(std::string_view text, AppState& state, std::string* tracking_id, TrackingRule rule,
                 CollectionReport* report = nullptr) {
  AtmosphereFrame frame = parse_atmosphere_frame(text);
  if (tracking_id != nullptr && frame.tracking_id) {
    // With NewestWins, ids a and then b leave b; with FirstOnly, a later c is ignored because b is
    // already kept.
    if (rule == TrackingRule::NewestWins || tracking_id->empty())
      *tracking_id = std::move(*frame.tracking_id);
  }
  bool had_account_list = false;
  // The loop does not stop at the account list, so messages behind it in the same frame are
  // applied too.
  for (DxTradeMessage& message : frame.messages) {
    // The kind is noted before apply_message takes the message over by move.
    const bool account_list = std::holds_alternative<message::Accounts>(message);
    had_account_list = had_account_list || account_list;
    if (report != nullptr) {
      ++report->messages;
      report->account_list = report->account_list || account_list;
      report->metrics = report->metrics || std::holds_alternative<message::Metrics>(message);
      report->positions = report->positions || std::holds_alternative<message::Positions>(message);
      report->orders = report->orders || std::holds_alternative<message::Orders>(message);
    }
    apply_message(state, std::move(message));
  }
  return had_account_list;
}

// One collection phase: reads while now is not later than `deadline`.
PhaseEnd collect_phase(const MessageSource& source, InitialSnapshot& snapshot,
                       SteadyClock::time_point deadline, TrackingRule rule, bool stop_at_account_list) {
  CollectionReport& report = snapshot.report;
  // The clock is checked only between reads. A silent connection could hold one read for the 15 s
  // read timeout, past the 12 s snapshot window, if the source were not given the deadline as
  // well.
  if (source.set_deadline) source.set_deadline(deadline);
  while (source.now() <= deadline) {
    auto received = source.receive();
    if (!received) {
      report.end = CollectionReport::End::Failed;
      report.failure = received.error().message;
      return PhaseEnd::ConnectionEnded;
    }
    if (!*received) continue;  // nothing yet
    const net::WsMessage& message = **received;
    switch (message.kind) {
      case net::WsMessageKind::Close:
        report.end = CollectionReport::End::Closed;
        report.close_code = message.close_code;
        return PhaseEnd::ConnectionEnded;
      // Binary messages are skipped and do not count as frames in the report.
      case net::WsMessageKind::Binary:
        break;
      case net::WsMessageKind::Text:
        ++report.frames;
        // apply_frame stands first in the condition so that the frame is applied in both phases,
        // also when stop_at_account_list is false.
        if (apply_frame(message.payload, snapshot.state, &snapshot.tracking_id, rule, &report) &&
            stop_at_account_list) {
          return PhaseEnd::AccountList;
        }
        break;
    }
  }
  // The report's end is left as it was; the caller raises it to Completed if this was the grace
  // phase.
  return PhaseEnd::WindowPassed;
}

// Shared by both describe functions below, so that an early end is worded the same in each; the
// close code appears only if the Close carried one.
std::string describe_end(const CollectionReport& report) {
  switch (report.end) {
    case CollectionReport::End::Closed:
      return report.close_code ? fmt::format("push channel closed by the platform after {} (close code {})",
                                             text::seconds_text(report.elapsed), *report.close_code)
                               : fmt::format("push channel closed by the platform after {}",
                                             text::seconds_text(report.elapsed));
    case CollectionReport::End::Failed:
      return fmt::format("push channel failed after {}: {}", text::seconds_text(report.elapsed),
                         report.failure);
    case CollectionReport::End::Completed:
    case CollectionReport::End::WindowPassed:
      break;
  }
  return fmt::format("the collection ended after {}", text::seconds_text(report.elapsed));
}

}  // namespace

std::string describe_missing_account_list(const CollectionReport& report) {
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(SNAPSHOT_WINDOW).count();
  // An early end is named first: after a Close at 0.2 s, a text about the full 12 s window would
  // be untrue.
  if (report.end == CollectionReport::End::Closed || report.end == CollectionReport::End::Failed) {
    return describe_end(report);
  }
  // Separates a silent channel from one that talked but never sent the list.
  if (report.frames == 0) return fmt::format("no frame within {} s", window);
  return fmt::format("no account list within {} s ({} frames with {} messages arrived)", window,
                     report.frames, report.messages);
}

std::optional<std::string> describe_incomplete_collection(const CollectionReport& report) {
  if (report.end != CollectionReport::End::Closed && report.end != CollectionReport::End::Failed) {
    return std::nullopt;
  }
  if (!report.account_list) return std::nullopt;  // the missing account list is reported on its own
  // The account list can be put down as arrived because the return above has ruled out its
  // absence.
  std::vector<std::string_view> arrived{"account list"};
  std::vector<std::string_view> missing;
  (report.metrics ? arrived : missing).push_back("metrics");
  (report.positions ? arrived : missing).push_back("positions");
  (report.orders ? arrived : missing).push_back("orders");
  // The channel ended early but every part had come by then, so there is nothing to report.
  if (missing.empty()) return std::nullopt;
  return fmt::format("initial collection incomplete: {}; arrived: {}; not arrived: {}", describe_end(report),
                     fmt::join(arrived, ", "), fmt::join(missing, ", "));
}

std::chrono::milliseconds grace_window() {
  const char* value = std::getenv("TOLLVANE_TEST_DXTRADE_GRACE_MS");
  if (value == nullptr) return GRACE_WINDOW;
  const std::string_view text(value);
  long long milliseconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
  // The whole text must be a positive number: "500" gives 500 ms, while "500ms", an empty text,
  // "0", "-5" and an overflowing number fall back to 3 s. The minimum below also cuts "9000" to 3
  // s.
  if (error != std::errc{} || end != text.data() + text.size() || milliseconds <= 0) return GRACE_WINDOW;
  return std::min(GRACE_WINDOW, std::chrono::milliseconds(milliseconds));
}

InitialSnapshot collect_initial_snapshot(const MessageSource& source) {
  // Needs a name to live until the function returns and so cover both phases; an unnamed temporary
  // would be gone before the first read.
  const ReplayedHistory replayed;  // rejections in the snapshot happened before this run
  InitialSnapshot snapshot;
  const auto start = source.now();
  PhaseEnd first = collect_phase(source, snapshot, start + SNAPSHOT_WINDOW, TrackingRule::NewestWins,
                                 /*stop_at_account_list=*/true);
  // The grace phase gets a deadline of its own, counted from now: a list that arrives after 11 s
  // lets collection run to about 14 s. If the first phase ended otherwise, its report already
  // stands.
  if (first == PhaseEnd::AccountList) {
    // What follows the account list (metrics, orders, routes, settings) usually comes at once.
    if (collect_phase(source, snapshot, source.now() + grace_window(), TrackingRule::FirstOnly,
                      /*stop_at_account_list=*/false) == PhaseEnd::WindowPassed) {
      // A Close or failure during the grace phase keeps its own end value, which is what
      // describe_incomplete_collection looks for.
      snapshot.report.end = CollectionReport::End::Completed;
    }
  }
  // Without this, later reads on the same connection would still be bound by a window that is
  // over.
  if (source.set_deadline) source.set_deadline(std::nullopt);
  snapshot.report.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(source.now() - start);
  // Written after both phases, so these values hold whatever the applied messages did to the
  // fields.
  snapshot.state.connection_status = "Connected";
  snapshot.state.connected = true;
  return snapshot;
}

void drain_messages(const MessageSource& source, AppState& state, SteadyClock::time_point deadline) {
  // The window holds whatever arrives; the connection has no deadline afterwards.
  struct DeadlineScope {
    const MessageSource& source;
    // A destructor clears the deadline because the loop below can also be left by a return, on a
    // Close or a failed read.
    ~DeadlineScope() {
      if (source.set_deadline) source.set_deadline(std::nullopt);
    }
  } scope{source};
  if (source.set_deadline) source.set_deadline(deadline);
  // A deadline that has already been reached means no read at all.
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

// Has no time limit of its own. The read timeout set on the connection decides how often a quiet
// channel gets to the Heartbeat, and with it how soon a vanished consumer is noticed.
void pump_events(const MessageSource& source, Sender<BrokerEvent>& events, StreamEnd* end) {
  for (;;) {
    auto received = source.receive();
    if (!received) {
      // A read fails for a broken connection or a message over a limit: either way what
      // the consumer waits for may have been in it, so the consumer is told.
      if (end != nullptr) end->fail(received.error().to_string());
      return;
    }
    if (!*received) {
      // Wakes the consumer, and finds out whether anybody still listens.
      if (!events.send(event::Heartbeat{})) return;
      continue;
    }
    net::WsMessage& message = **received;
    // A Close is an orderly end and leaves nothing in `end`; only a failed read does.
    if (message.kind == net::WsMessageKind::Close) return;
    // The platform's own heartbeats carry no event: without this check a reader whose
    // consumer is gone would keep the connection open for as long as the platform talks.
    if (!events.receiver_alive()) return;
    // Comes after the check for a receiver, so a binary message also serves to notice that the
    // consumer is gone.
    if (message.kind != net::WsMessageKind::Text) continue;
    AtmosphereFrame frame = parse_atmosphere_frame(message.payload);
    for (DxTradeMessage& decoded : frame.messages) {
      // One message can give several events. They go out in order, and the first failed send drops
      // the rest.
      for (BrokerEvent& event : into_broker_events(std::move(decoded))) {
        if (!events.send(std::move(event))) return;
      }
    }
  }
}

Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie_header,
                                  std::stop_token stop) {
  auto request = build_ws_upgrade_request(base_url, cookie_header);
  if (!request) return fail(std::move(request.error()));
  auto connection = net::WebSocket::connect(*request, WS_CONNECT_TIMEOUT);
  if (!connection) return fail(std::move(connection.error()));
  // Runs on the thread that requests the stop, or right here if the stop came earlier. It holds
  // the cutoff by value, not the connection, because the connection is moved into the result while
  // the callback is still registered.
  std::stop_callback cut_off_on_stop(stop, [cutoff = connection->cutoff()] { cutoff.trip(); });

  set_read_timeout(*connection, HANDSHAKE_READ_TIMEOUT);
  // The source's functions refer to the local connection, so the source must not be used once the
  // return below has moved it away.
  net::WebSocket& socket = *connection;
  MessageSource source{
      [&socket] { return socket.receive(); }, [] { return SteadyClock::now(); },
      [&socket](std::optional<SteadyClock::time_point> deadline) { socket.set_deadline(deadline); }};
  InitialSnapshot snapshot = collect_initial_snapshot(source);
  if (auto incomplete = describe_incomplete_collection(snapshot.report)) log::line("[ws] {}\n", *incomplete);
  // Also reached when the collection ended early; the caller learns of that only from the report.
  return HandshakeResult{std::move(snapshot.state), std::move(snapshot.tracking_id), std::move(*connection),
                         std::move(snapshot.report)};
}

void set_read_timeout(net::WebSocket& connection, std::optional<std::chrono::milliseconds> timeout) {
  (void)connection.set_read_timeout(timeout);
}

// Converts as pump_events does, so a message changes the state through the same events that the
// reader thread would send for it.
void apply_message(AppState& state, DxTradeMessage message) {
  for (BrokerEvent& event : into_broker_events(std::move(message))) state.apply(std::move(event));
}

Result<void> write_user_settings(net::WebSocket& connection, const nlohmann::json& message) {
  std::string text = json::write_compact(message);
  // Logged before the send, so the text shows up even when sending fails.
  log::debug("[ws] Writing user settings: {}\n", text);
  return connection.send_text(text);
}

// The connection sits on the heap so that its address stays the same when ownership moves into the
// thread, and so that a null pointer can mark a streamer already started.
DxTradeStreamer::DxTradeStreamer(net::WebSocket connection)
    : connection_(std::make_unique<net::WebSocket>(std::move(connection))) {}

Result<StreamStart> DxTradeStreamer::start() {
  if (!connection_) return fail(Error::websocket("the push stream was already started"));
  // Replaces the longer handshake timeout, and has to happen before the connection moves into the
  // thread.
  set_read_timeout(*connection_, READER_READ_TIMEOUT);
  auto [sender, receiver] = make_channel<BrokerEvent>();
  auto end = std::make_shared<StreamEnd>();
  // Stopping the stream shuts the socket down, which ends the reader's wait at once; the
  // read that this fails is no failure of the platform's.
  net::WsCutoff cutoff = connection_->cutoff();
  // Shared by the reader and the stop function, since either may outlive the other.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread reader(
        [connection = std::move(connection_), events = std::move(sender), end, stopping]() mutable {
          // No deadline function is given: these reads are bounded by the read timeout alone.
          pump_events(MessageSource{[&socket = *connection] { return socket.receive(); }}, events, end.get());
          if (auto failure = end->failure(); failure && !stopping->load())
            log::debug("[ws] push channel failed: {}\n", *failure);
          (void)connection->close();
          // The connection is destroyed before the thread's OpenSSL state is freed, so that its
          // teardown does not run after that cleanup.
          connection.reset();
          // The history probe releases this thread instead of joining it.
          net::free_thread_openssl_state();
          // Letting go of the sending end is the thread's last step: a consumer that sees the
          // channel without senders knows the thread is done with everything it held.
          Sender<BrokerEvent> gone = std::move(events);
        });
    return StreamStart{std::move(receiver),
                       ReaderThread(std::move(reader),
                                    [cutoff, stopping] {
                                      // Must be set before the cutoff trips; otherwise the reader
                                      // could wake, find the flag still false and log the stop as
                                      // a channel failure.
                                      stopping->store(true);
                                      cutoff.trip();
                                    }),
                       std::move(end)};
  } catch (const std::system_error& error) {
    // The connection had already moved into the thread's function and is destroyed with it, so a
    // further start() reports that the stream was already started.
    return fail(Error::io(fmt::format("cannot start the push reader thread: {}", error.what())));
  }
}

}  // namespace tollvane::dxtrade
