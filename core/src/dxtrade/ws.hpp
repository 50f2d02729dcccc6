#pragma once
// The DXtrade push connection: the Atmosphere WebSocket that the platform's web client
// opens. `handshake` opens it and collects the initial snapshot into a fresh AppState;
// session setup may then drain more messages into that state and write the user-settings
// message; finally `DxTradeStreamer` hands the connection to one reader thread that turns
// every pushed message into BrokerEvents for the consumer.
//
// A read that gets no whole message within the read timeout is "nothing yet", never an
// error. The collection and drain windows are wall-clock bounds: each window's end is
// handed to the connection as a deadline, so no read runs past it, whatever arrives
// (control frames, a frame trickling in).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dxtrade/messages.hpp"
#include "net/websocket.hpp"
#include "tollvane/broker.hpp"
#include "tollvane/channel.hpp"
#include "tollvane/error.hpp"
#include "tollvane/state.hpp"

namespace tollvane::dxtrade {

inline constexpr std::chrono::milliseconds HANDSHAKE_READ_TIMEOUT{15'000};
inline constexpr std::chrono::milliseconds SNAPSHOT_WINDOW{12'000};  // from the end of the upgrade
inline constexpr std::chrono::milliseconds GRACE_WINDOW{3'000};      // from the frame with the account list
inline constexpr std::chrono::milliseconds READER_READ_TIMEOUT{5'000};  // also the Heartbeat period
// Connecting, TLS and the upgrade answer together.
inline constexpr std::chrono::milliseconds WS_CONNECT_TIMEOUT{30'000};

// The grace window the initial collection uses: GRACE_WINDOW, unless the test-only
// environment variable TOLLVANE_TEST_DXTRADE_GRACE_MS (decimal milliseconds) names a shorter
// one, so that end-to-end tests against a simulator, which sends the whole snapshot at once,
// need not wait the platform's full window on every run. It can never lengthen the window.
std::chrono::milliseconds grace_window();

// How an initial collection went: enough to name why the account list is missing, or what
// an early end left out.
struct CollectionReport {
  enum class End {
    Completed,     // the account list came and the grace window passed
    WindowPassed,  // the snapshot window passed without the account list
    Closed,        // the platform sent a Close
    Failed,        // a read failed (the connection broke, or broke a rule)
  };
  End end = End::WindowPassed;
  std::chrono::milliseconds elapsed{0};  // from the start of the collection to its end
  std::size_t frames = 0;                // text frames
  std::size_t messages = 0;              // envelopes decoded
  std::optional<std::uint16_t> close_code;
  std::string failure;  // Failed: what the connection reported
  bool account_list = false;
  bool metrics = false;
  bool positions = false;
  bool orders = false;
};

// Why no account list arrived, with the time it took: "no frame within 12 s", "push channel
// closed by the platform after 0.2 s (close code 1000)", "push channel failed after 0.1 s:
// received a frame of 52428800 bytes, over the limit of 16777216 bytes (16 MiB)", ...
std::string describe_missing_account_list(const CollectionReport& report);

// For a collection that a Close or a failure cut short after the account list: what
// arrived and what did not. Nothing when it was complete.
std::optional<std::string> describe_incomplete_collection(const CollectionReport& report);

struct HandshakeResult {
  AppState state;
  std::string tracking_id;  // empty when the server announced none
  net::WebSocket connection;
  CollectionReport report;
};

// Opens the push connection of the session whose cookies `cookie_header` carries, and
// collects its initial messages (see collect_initial_snapshot). `base_url` has no
// trailing "/". Only a failure to build the request, to connect or to upgrade is an
// error; a collection cut short after the account list is reported on standard error
// ("[ws] initial collection incomplete: ..."). The connection keeps the 15 s read timeout.
// A stop requested while it collects ends the collection at once (the connection is then
// cut off for reading and good only for closing); the caller checks the stop afterwards.
Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie_header,
                                  std::stop_token stop = {});

// Sets the read timeout of the socket under the connection; nullopt blocks. A refusal is ignored.
void set_read_timeout(net::WebSocket& connection, std::optional<std::chrono::milliseconds> timeout);

// Applies the events of one message to `state`, in order.
void apply_message(AppState& state, DxTradeMessage message);

// Sends `message` as compact JSON text (byte-ordered keys) in one text message.
Result<void> write_user_settings(net::WebSocket& connection, const nlohmann::json& message);

// ---------------------------------------------------------------------------------------
// The reading loops, over a source of messages and a clock so that they can be tested
// without a network. `receive` is WebSocket::receive: a message, nullopt when the read
// timed out, or an error once the connection is gone.

using SteadyClock = std::chrono::steady_clock;

struct MessageSource {
  std::function<Result<std::optional<net::WsMessage>>()> receive;
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
  // Told each window's end before the window's reads, so that a read never runs past it
  // (WebSocket::set_deadline); nullopt when the window is over. Optional.
  std::function<void(std::optional<SteadyClock::time_point>)> set_deadline = nullptr;
};

struct InitialSnapshot {
  AppState state;
  std::string tracking_id;
  CollectionReport report;
};

// The initial collection, started right after the upgrade. Phase 1 reads until the
// snapshot window has passed or a frame carried the account list (the newest tracking id
// wins); after the account list, phase 2 reads for the grace window (a tracking id is taken
// only while none is kept). A Close or a failed read ends the collection early, which is
// not an error; the report says how it ended and what arrived. The state comes back
// marked connected.
InitialSnapshot collect_initial_snapshot(const MessageSource& source);

// Applies every message read while now is before `deadline`; a Close or a failed read ends
// it early. Tracking ids are ignored.
void drain_messages(const MessageSource& source, AppState& state, SteadyClock::time_point deadline);

// The reader thread's loop: sends the events of every message, and a Heartbeat after every
// timed-out read. Returns when a send fails (the consumer is gone), on a Close, or on a
// failed read, which it notes in `end` (when given) for the consumer; the caller then
// closes the connection.
void pump_events(const MessageSource& source, Sender<BrokerEvent>& events, StreamEnd* end = nullptr);

// ---------------------------------------------------------------------------------------

// Holds the session's push connection until start() moves it into the reader thread.
class DxTradeStreamer final : public BrokerStreamer {
 public:
  explicit DxTradeStreamer(net::WebSocket connection);

  // Sets the 5 s read timeout and starts the reader thread. The thread ends after closing
  // the connection when the receiver is dropped (at its next send, within about 5 s), when
  // the peer closes, or when a read fails; the consumer then sees the channel disconnected.
  // The thread handle's stop() shuts the socket down, which ends the thread at once.
  Result<StreamStart> start() override;

 private:
  std::unique_ptr<net::WebSocket> connection_;
};

}  // namespace tollvane::dxtrade
