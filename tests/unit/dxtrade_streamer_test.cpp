// The push connection end to end on a loopback WebSocket peer: handshake with its initial
// collection, then DxTradeStreamer's reader thread, which must hand events over and end
// cleanly (closing the connection) when the consumer goes away or the peer closes.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dxtrade/ws.hpp"
#include "loopback_server.hpp"
#include "ws_peer.hpp"

namespace tollvane::dxtrade {
namespace {

using namespace std::chrono_literals;
using test::accept_upgrade;
using test::kOpText;
using test::LoopbackServer;
using test::server_frame;
using test::ServerConnection;

constexpr const char* kTrackingId = "5d0c7a9e-3b1f-4e2a-9c8d-7f6e5d4c3b2a";

std::string tracked(const std::string& message) {
  return fmt::format("{}|{}", message.size(), message);
}

std::string initial_frames() {
  return server_frame(kOpText, tracked(fmt::format("{}|25000|X|", kTrackingId))) +
         server_frame(
             kOpText,
             tracked(R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"id":7,"paperMoney":true}],)"
                     R"("currentAccount":{"id":7,"paperMoney":true}}})"));
}

std::string orders_frame() {
  return server_frame(kOpText, tracked(R"({"type":"ORDERS","accountId":7,"body":[{"orderId":"o-1"}]})"));
}

// Atmosphere heartbeats until `until` is ready, so the initial collection's grace window
// ends after about 3 s instead of after a 15 s read timeout.
void heartbeat_until(ServerConnection& connection, const std::shared_future<void>& until) {
  while (until.wait_for(300ms) == std::future_status::timeout) {
    if (!connection.write(server_frame(kOpText, "1|X"))) return;
  }
}

TEST(DxTradeStreamer, ReaderEndsAndClosesTheConnectionOnceTheConsumerIsGone) {
  std::promise<void> started;
  std::shared_future<void> streaming = started.get_future().share();
  std::promise<std::optional<test::ClientFrame>> client_close;
  LoopbackServer server([&](ServerConnection& connection) {
    if (!accept_upgrade(connection, initial_frames())) return;
    heartbeat_until(connection, streaming);
    connection.write(orders_frame());
    // Then silence: the reader's next read times out and its Heartbeat finds nobody listening.
    client_close.set_value(test::read_client_frame(connection));
  });

  auto push = handshake(fmt::format("http://127.0.0.1:{}", server.port()), "SID=abc");
  ASSERT_TRUE(push) << push.error().to_string();
  EXPECT_EQ(push->tracking_id, kTrackingId);
  EXPECT_EQ(push->state.current_account_id(), std::optional<std::string>("7"));
  EXPECT_TRUE(push->state.connected);

  DxTradeStreamer streamer(std::move(push->connection));
  auto stream = streamer.start();
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_FALSE(streamer.start()) << "a streamer starts once";
  started.set_value();

  auto event = stream->events.recv_timeout(20s);
  ASSERT_TRUE(event);
  ASSERT_TRUE(std::holds_alternative<event::Orders>(*event)) << event->index();
  EXPECT_EQ(std::get<event::Orders>(*event).account_id, "7");

  { auto dropped = std::move(stream->events); }
  auto closing = client_close.get_future();
  ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
  std::optional<test::ClientFrame> frame = closing.get();
  ASSERT_TRUE(frame) << "the connection ended without a close frame";
  EXPECT_EQ(frame->opcode, test::kOpClose);
  EXPECT_EQ(frame->payload, "") << "the client's close carries no status or reason";
  stream->thread.join();
}

TEST(DxTradeStreamer, APeerCloseEndsTheReaderAndDisconnectsTheChannel) {
  std::promise<void> started;
  std::shared_future<void> streaming = started.get_future().share();
  LoopbackServer server([&](ServerConnection& connection) {
    if (!accept_upgrade(connection, initial_frames())) return;
    heartbeat_until(connection, streaming);
    connection.write(orders_frame() + test::server_close_frame(1000, "bye"));
    test::read_client_frame(connection);  // the echoed close
  });

  auto push = handshake(fmt::format("http://127.0.0.1:{}", server.port()), "SID=abc");
  ASSERT_TRUE(push) << push.error().to_string();
  DxTradeStreamer streamer(std::move(push->connection));
  auto stream = streamer.start();
  ASSERT_TRUE(stream);
  started.set_value();

  auto first = stream->events.recv_timeout(20s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<event::Orders>(*first)) << first->index();
  auto end = stream->events.recv_timeout(20s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), RecvError::Disconnected);
  stream->thread.join();
}

// Stopping the stream ends the reader at once, while the consumer still listens and the
// peer stays silent: without the stop the reader would send a Heartbeat every 5 s forever.
TEST(DxTradeStreamer, StopEndsTheReaderWithoutWaitingForASend) {
  std::promise<void> started;
  std::shared_future<void> streaming = started.get_future().share();
  std::promise<void> peer_saw_the_end;
  LoopbackServer server([&](ServerConnection& connection) {
    if (!accept_upgrade(connection, initial_frames())) return;
    heartbeat_until(connection, streaming);
    test::read_client_frame(connection);  // silence until the client goes
    peer_saw_the_end.set_value();
  });

  auto push = handshake(fmt::format("http://127.0.0.1:{}", server.port()), "SID=abc");
  ASSERT_TRUE(push) << push.error().to_string();
  DxTradeStreamer streamer(std::move(push->connection));
  auto stream = streamer.start();
  ASSERT_TRUE(stream);
  started.set_value();

  EXPECT_TRUE(end_stream(std::move(*stream), ReaderEnd::Join)) << "the reader was still running";
  EXPECT_EQ(peer_saw_the_end.get_future().wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace tollvane::dxtrade
