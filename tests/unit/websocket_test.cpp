/*
 * Runs the WebSocket client against a loopback server in the same process, whose handler plays the
 * peer frame by frame. WebSocketTest repeats its cases over plain TCP and TLS, WebSocketTls varies
 * the certificate, and the rest covers keys and IPv6. A handler runs alongside the test body;
 * promises carry what it saw to the test, or hold it back until the client has reached a certain
 * state. A receive has three outcomes: an error, an empty optional when time runs out, or a
 * message.
 */
#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <optional>

#include "closed_port.hpp"
#include "loopback_server.hpp"
#include "scoped_env.hpp"
#include "test_ca.hpp"
#include "ws_peer.hpp"

namespace tollvane::net {
namespace {

using namespace std::chrono_literals;
using test::accept_upgrade;
using test::LoopbackServer;
using test::read_client_frame;
using test::server_frame;
using test::ServerConnection;

// Bounds connecting only. Waiting for messages is limited separately, by set_read_timeout or
// set_deadline.
constexpr auto kConnectTimeout = 10s;
// Must keep the word "secret" in it: the refused-upgrade test searches the error text for that
// word.
constexpr std::string_view kSecretCookie = "JSESSIONID=secret-session-value";

// Makes a new random key on each call, so a test that compares the sent request must keep the
// object it connected with. The host argument has to include the port, as in the URL.
WsUpgradeRequest upgrade_request(std::string url, std::string host) {
  return WsUpgradeRequest{std::move(url),
                          {{"Host", std::move(host)},
                           {"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", make_websocket_key().value()},
                           {"Cookie", std::string(kSecretCookie)},
                           {"Origin", "https://trade.example.com"}}};
}

// Reads until a message arrives; fails the test when the connection times out or ends.
std::optional<WsMessage> next_message(WebSocket& socket) {
  // An error and a timeout both record a failure and return nothing. The failure does not stop the
  // caller, which must assert on the result before using it.
  auto received = socket.receive();
  if (!received) {
    ADD_FAILURE() << received.error().to_string();
    return std::nullopt;
  }
  if (!*received) ADD_FAILURE() << "timed out";
  return *received;
}

// Runs each behaviour over plain TCP and over TLS with a certificate from a test CA.
class WebSocketTest : public testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }

  std::unique_ptr<LoopbackServer> serve(LoopbackServer::Handler handler) {
    std::optional<test::ServerIdentity> identity;
    if (tls()) identity = ca_.issue_server_cert({"localhost"}, {"127.0.0.1"});
    return std::make_unique<LoopbackServer>(std::move(handler), identity);
  }

  // Takes the port from the running server and uses the same authority in the URL and the Host
  // header, so the two cannot disagree.
  WsUpgradeRequest request_for(const LoopbackServer& server,
                               std::string_view path = "/client/connector?a=1") {
    std::string authority = "127.0.0.1:" + std::to_string(server.port());
    return upgrade_request(std::string(tls() ? "wss://" : "ws://") + authority + std::string(path),
                           authority);
  }

  // Hands back the raw result for tests that expect a refusal; open() is for those that need a
  // working connection.
  Result<WebSocket> connect(const LoopbackServer& server) {
    return WebSocket::connect(request_for(server), kConnectTimeout);
  }

  // A connection to `server` whose receives wait at most `read_timeout`; nothing (and a
  // failed test) when the connection does not come about.
  std::optional<WebSocket> open(const LoopbackServer& server, std::chrono::milliseconds read_timeout = 10s) {
    auto socket = connect(server);
    if (!socket) {
      ADD_FAILURE() << socket.error().to_string();
      return std::nullopt;
    }
    socket->set_read_timeout(read_timeout);
    return std::move(*socket);
  }

  // The text of the error that ends the next receive; a failed test when a message or the
  // read timeout comes instead.
  static std::string receive_error(WebSocket& socket) {
    auto received = socket.receive();
    if (received) {
      ADD_FAILURE() << (*received ? "a message arrived: " + (*received)->payload : std::string("timed out"));
      return {};
    }
    return received.error().to_string();
  }

  // The order of these two members matters: trust_ is initialised from ca_.ca_file(), so ca_ has
  // to be constructed first. Both exist before the test body runs, so SSL_CERT_FILE already names
  // the test CA when the client connects.
  test::TestCa ca_;
  test::ScopedEnv trust_{"SSL_CERT_FILE", ca_.ca_file()};
};

// Bool() yields false and true, so each TEST_P runs twice, with the suffix Plain or Tls in its
// name.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(WebSocketKeys, AcceptValueMatchesTheRfcExample) {
  EXPECT_EQ(websocket_accept_for("dGhlIHNhbXBsZSBub25jZQ==").value(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  std::string key = make_websocket_key().value();
  // A key is 16 bytes in base64: six groups of four characters, 24 in all, padding included.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_NE(key, make_websocket_key().value());
}

TEST_P(WebSocketTest, SendsTheUpgradeRequestExactlyAsGiven) {
  // Declared before the server, and so destroyed after it, because the handler holds a reference
  // to it. The other tests that use promises keep the same order.
  std::promise<std::string> head;
  auto server =
      serve([&](ServerConnection& connection) { head.set_value(accept_upgrade(connection).value_or("")); });
  auto request = request_for(*server);
  auto socket = WebSocket::connect(request, kConnectTimeout);
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  // The expected head is rebuilt from the same request object, since its key is random. Exact
  // equality means the client adds no header of its own, drops none and keeps their order.
  std::string expected = "GET /client/connector?a=1 HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) expected += name + ": " + value + "\r\n";
  expected += "\r\n";
  EXPECT_EQ(head.get_future().get(), expected);
}

TEST_P(WebSocketTest, RejectsAWrongAcceptKey) {
  auto server = serve([](ServerConnection& connection) {
    // Answers with a fixed accept value that belongs to the RFC's sample key, while the client has
    // sent a fresh random one. The connection stays open afterwards, so the failure comes from the
    // comparison and not from a dropped connection.
    accept_upgrade(connection, {}, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    connection.wait_for_close(5000);
  });
  auto socket = connect(*server);
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().to_string(),
            "WebSocket error: the server's Sec-WebSocket-Accept does not match the key sent");
}

TEST_P(WebSocketTest, RefusedUpgradeNamesTheStatusButNotTheCookie) {
  auto server = serve([](ServerConnection& connection) {
    // Reads the whole request head first, cookie included, so the refusal comes after the client
    // has sent its secret.
    connection.read_until("\r\n\r\n");
    connection.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    connection.wait_for_close(5000);
  });
  auto socket = connect(*server);
  ASSERT_FALSE(socket.has_value());
  std::string text = socket.error().to_string();
  EXPECT_EQ(text, "WebSocket error: WebSocket upgrade refused by 127.0.0.1 port " +
                      std::to_string(server->port()) + ": HTTP 403 Forbidden");
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_P(WebSocketTest, DeliversBytesThatCameWithThe101First) {
  auto server = serve([](ServerConnection& connection) {
    // The frame is handed over together with the 101 response, so the client may read both at
    // once. Bytes after the blank line that ends the response must be kept for the first receive,
    // or this message would be lost.
    accept_upgrade(connection, server_frame(test::kOpText, "in-the-same-packet"));
    connection.wait_for_close(5000);
  });
  auto socket = open(*server, 5s);
  ASSERT_TRUE(socket);
  auto message = next_message(*socket);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->kind, WsMessageKind::Text);
  EXPECT_EQ(message->payload, "in-the-same-packet");
}

TEST_P(WebSocketTest, KeepsAPartlyReceivedFrameAcrossAReadTimeout) {
  std::promise<void> client_timed_out;
  auto server = serve([&](ServerConnection& connection) {
    std::string frame = server_frame(test::kOpText, "hello-partial-frame-0123456789");
    // The payload has 30 bytes and the header two, so the frame is 32 bytes long. The first nine
    // are the header and "hello-p"; the other 23 follow once the client has timed out.
    accept_upgrade(connection, frame.substr(0, 9));
    client_timed_out.get_future().wait();
    connection.write(frame.substr(9));
    connection.write(server_frame(test::kOpText, "second"));
    connection.wait_for_close(5000);
  });
  auto socket = open(*server, 100ms);
  ASSERT_TRUE(socket);
  // A timeout is a successful result holding nothing, not an error, and the connection stays
  // usable.
  auto nothing = socket->receive();
  ASSERT_TRUE(nothing.has_value()) << nothing.error().to_string();
  EXPECT_FALSE(nothing->has_value());
  // Releases the server only after the timeout was seen. Earlier, the rest of the frame could
  // arrive within the 100 ms and the test would not cover a resumed frame.
  client_timed_out.set_value();
  socket->set_read_timeout(10s);
  auto first = next_message(*socket);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "hello-partial-frame-0123456789");
  auto second = next_message(*socket);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "second");
}

TEST_P(WebSocketTest, JoinsFragmentsAndAnswersAPingSentBetweenThem) {
  std::promise<void> client_timed_out;
  std::promise<std::optional<test::ClientFrame>> pong;
  auto server = serve([&](ServerConnection& connection) {
    // The last argument leaves the FIN bit clear, so this opens a message that ends only with
    // "frag3". The first fragment has to survive both a timed-out receive and the ping that comes
    // between.
    accept_upgrade(connection, server_frame(test::kOpText, "frag1-", false));
    client_timed_out.get_future().wait();
    connection.write(server_frame(test::kOpPing, "mid"));
    pong.set_value(read_client_frame(connection));
    connection.write(server_frame(test::kOpContinuation, "frag2-", false) +
                     server_frame(test::kOpContinuation, "frag3", true));
    connection.wait_for_close(5000);
  });
  auto socket = open(*server, 100ms);
  ASSERT_TRUE(socket);
  auto nothing = socket->receive();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  client_timed_out.set_value();
  // The server sends the rest only after it has the pong: the client must answer the
  // ping while it is still waiting for the message.
  socket->set_read_timeout(10s);
  auto message = next_message(*socket);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "frag1-frag2-frag3");
  auto answered = pong.get_future().get();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->opcode, test::kOpPong);
  // Frames from a client must be masked, control frames too, and a pong repeats the payload of its
  // ping.
  EXPECT_TRUE(answered->masked);
  EXPECT_EQ(answered->payload, "mid");
}

TEST_P(WebSocketTest, HandsOutEveryMessageOfOneReadInOrder) {
  auto server = serve([](ServerConnection& connection) {
    // All three frames can arrive in one read. Later receives must then look at the bytes already
    // held before waiting on the socket, which may have nothing more to signal; over TLS,
    // decrypted data can also sit in the library's buffer.
    accept_upgrade(connection, server_frame(test::kOpText, "one") + server_frame(test::kOpBinary, "two") +
                                   server_frame(test::kOpText, "three"));
    connection.wait_for_close(5000);
  });
  auto socket = open(*server);
  ASSERT_TRUE(socket);
  std::vector<std::pair<WsMessageKind, std::string>> got;
  for (int i = 0; i < 3; ++i) {
    auto message = next_message(*socket);
    ASSERT_TRUE(message);
    got.emplace_back(message->kind, message->payload);
  }
  EXPECT_EQ(got, (std::vector<std::pair<WsMessageKind, std::string>>{{WsMessageKind::Text, "one"},
                                                                     {WsMessageKind::Binary, "two"},
                                                                     {WsMessageKind::Text, "three"}}));
}

TEST_P(WebSocketTest, RejectsAMessageAboveTheSizeLimit) {
  std::promise<std::optional<test::ClientFrame>> close_frame;
  auto server = serve([&](ServerConnection& connection) {
    // Two fragments that together exceed the limit; the second header alone tells.
    std::string first(1024 * 1024, 'a');
    accept_upgrade(connection, server_frame(test::kOpText, first, false));
    // Announces a payload of 16777216 bytes but sends four. That length alone would be within the
    // limit; added to the 1048576 bytes already received it makes 17825792. The client has to
    // refuse on the header, since the announced payload never comes.
    connection.write(server_frame(test::kOpContinuation, "bbbb", true, WebSocket::kMaxMessageBytes));
    close_frame.set_value(read_client_frame(connection));
    connection.wait_for_close(5000);
  });
  auto socket = open(*server);
  ASSERT_TRUE(socket);
  EXPECT_EQ(receive_error(*socket), "WebSocket error: received a message larger than 16777216 bytes");
  auto frame = close_frame.get_future().get();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->opcode, test::kOpClose);
  EXPECT_EQ(frame->payload.substr(0, 2), std::string("\x03\xf1", 2));  // 1009: message too big
  // The connection does not recover from this error: a further receive fails as well.
  EXPECT_FALSE(socket->receive().has_value());
}

TEST_P(WebSocketTest, AcceptsAMessageOfExactlyTheLimit) {
  auto server = serve([](ServerConnection& connection) {
    // The limit is inclusive. Together with the test above, this catches a comparison that is off
    // by one.
    accept_upgrade(connection, server_frame(test::kOpBinary, std::string(WebSocket::kMaxMessageBytes, 'z')));
    connection.wait_for_close(10000);
  });
  auto socket = open(*server);
  ASSERT_TRUE(socket);
  auto message = next_message(*socket);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload.size(), WebSocket::kMaxMessageBytes);
}

TEST_P(WebSocketTest, PeerCloseIsAMessageAndIsEchoed) {
  std::promise<std::optional<test::ClientFrame>> echo;
  auto server = serve([&](ServerConnection& connection) {
    accept_upgrade(connection, test::server_close_frame(1000, "done"));
    // Reads the client's answer while the test body is in receive(). The echo must go out without
    // the test calling close().
    echo.set_value(read_client_frame(connection));
    connection.wait_for_close(5000);
  });
  auto socket = open(*server);
  ASSERT_TRUE(socket);
  auto message = next_message(*socket);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->kind, WsMessageKind::Close);
  // The code and the reason are delivered apart: close_code holds 1000 and the payload only the
  // text. In the echoed frame the code is back in front as two bytes, high byte first: 03 E8 is
  // 1000.
  EXPECT_EQ(message->close_code, std::optional<std::uint16_t>(1000));
  EXPECT_EQ(message->payload, "done");
  auto frame = echo.get_future().get();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->opcode, test::kOpClose);
  EXPECT_EQ(frame->payload, std::string("\x03\xe8", 2) + "done");
  // The close is reported as a message once; each receive after it is an error.
  auto after = socket->receive();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().to_string(), "WebSocket error: the connection was closed");
  EXPECT_FALSE(socket->is_open());
}

TEST_P(WebSocketTest, PeerVanishingWithoutCloseIsAnError) {
  auto server = serve([](ServerConnection& connection) {
    accept_upgrade(connection);
    // Ends the connection with no close frame. The client must report this as an error, so that a
    // caller can tell a lost connection from an orderly close, which arrives as a message.
    connection.close();
  });
  auto socket = open(*server);
  ASSERT_TRUE(socket);
  EXPECT_EQ(receive_error(*socket),
            "WebSocket error: the server closed the connection without a closing handshake");
}

TEST_P(WebSocketTest, RejectsAMaskedFrameFromTheServer) {
  auto server = serve([](ServerConnection& connection) {
    std::string frame = server_frame(test::kOpText, "abc");
    // Sets the mask bit in the second header byte and inserts a four-byte masking key after the
    // two-byte header. The frame stays well formed; what is wrong is that a server sent it masked.
    frame[1] = static_cast<char>(frame[1] | 0x80);
    frame.insert(2, std::string(4, '\0'));
    accept_upgrade(connection, frame);
    connection.wait_for_close(5000);
  });
  auto socket = open(*server);
  ASSERT_TRUE(socket);
  EXPECT_EQ(receive_error(*socket), "WebSocket error: protocol error: the server sent an invalid frame");
}

TEST_P(WebSocketTest, SendsMaskedTextAndAnEmptyCloseFrame) {
  std::promise<std::vector<test::ClientFrame>> frames;
  auto server = serve([&](ServerConnection& connection) {
    accept_upgrade(connection);
    std::vector<test::ClientFrame> got;
    // Ends at the close frame, or earlier if no further frame can be read. The size check below
    // then fails instead of the handler waiting for good.
    while (auto frame = read_client_frame(connection)) {
      got.push_back(*frame);
      if (frame->opcode == test::kOpClose) break;
    }
    frames.set_value(got);
  });
  auto socket = connect(*server);
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  const std::string settings = R"({"body":{"settings":{"K":"SMART"}},"type":"SAVE_USER_SETTINGS"})";
  ASSERT_TRUE(socket->send_text(settings).has_value());
  // The handler sends no close frame back, so close() has to succeed without one.
  ASSERT_TRUE(socket->close().has_value());
  EXPECT_FALSE(socket->is_open());
  auto got = frames.get_future().get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].opcode, test::kOpText);
  EXPECT_TRUE(got[0].masked);
  EXPECT_TRUE(got[0].fin);
  EXPECT_EQ(got[0].payload, settings);
  EXPECT_EQ(got[1].opcode, test::kOpClose);
  EXPECT_EQ(got[1].payload, "");
  // After close() both directions return errors, so a late caller gets a result to check.
  EXPECT_FALSE(socket->receive().has_value());
  EXPECT_FALSE(socket->send_text("late").has_value());
}

// A tripped cutoff ends a receive blocked on a silent server, and the connection can still
// say goodbye: the server gets a close frame, not a dropped connection.
TEST_P(WebSocketTest, ACutoffEndsABlockedReceiveAndTheCloseFrameStillGoesOut) {
  std::promise<std::optional<test::ClientFrame>> close_frame;
  auto server = serve([&](ServerConnection& connection) {
    accept_upgrade(connection);
    close_frame.set_value(read_client_frame(connection));
  });
  auto socket = connect(*server);
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  // Taken before the receive starts, because the test thread is blocked from then on. The stopper
  // thread works on its own copy.
  WsCutoff cutoff = socket->cutoff();
  std::thread stopper([cutoff] {
    // Gives the receive time to block first, so that the trip interrupts a wait in progress.
    std::this_thread::sleep_for(200ms);
    cutoff.trip();
  });
  auto received = socket->receive();  // no read timeout: only the cutoff ends it
  // Joined before the assertions: a failed ASSERT returns from the function, and destroying a
  // thread that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().to_string(), "WebSocket error: reading was stopped");
  // The cutoff is lasting: later receives fail too, while close() below can still send its frame.
  EXPECT_FALSE(socket->receive().has_value());
  ASSERT_TRUE(socket->close().has_value());
  auto frame = close_frame.get_future().get();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->opcode, test::kOpClose);
  cutoff.trip();  // after the close: does nothing
}

TEST_P(WebSocketTest, SendingToAGoneServerFailsWithoutKillingTheProcess) {
  std::promise<void> gone;
  auto server = serve([&](ServerConnection& connection) {
    accept_upgrade(connection);
    connection.close();
    gone.set_value();
  });
  auto socket = connect(*server);
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  // Waits until the server has closed its end, so the writes below really go to a peer that is
  // gone. By default, writing to a broken connection raises SIGPIPE, which kills the process; the
  // client has to turn that into an error.
  gone.get_future().wait();
  // The first writes may still land in the kernel's buffer; the broken pipe shows soon.
  bool failed = false;
  // At most 100 writes of 4096 bytes, 409600 in all, and stops at the first failure.
  for (int i = 0; i < 100 && !failed; ++i) failed = !socket->send_text(std::string(4096, 'x')).has_value();
  EXPECT_TRUE(failed);
}

// --- bounds against a peer that floods, trickles or announces too much ---

TEST_P(WebSocketTest, AReceiveEndsAtTheReadTimeoutWhileControlFramesKeepComing) {
  auto server = serve([](ServerConnection& connection) {
    accept_upgrade(connection);
    // Twenty pings a second, below the flood limit, until the client goes.
    while (connection.write(server_frame(test::kOpPing, "keep"))) std::this_thread::sleep_for(50ms);
  });
  // The 300 ms must cover the whole receive. Pings come every 50 ms, so about six arrive in that
  // time; a timeout restarted by each frame would never run out.
  auto socket = open(*server, 300ms);
  ASSERT_TRUE(socket);
  auto received = socket->receive();
  ASSERT_TRUE(received.has_value()) << received.error().to_string();
  EXPECT_FALSE(received->has_value());
}

TEST_P(WebSocketTest, ADeadlineCutsAFrameTrickledByteByByteAndTheFrameStillCompletesLater) {
  auto server = serve([](ServerConnection& connection) {
    accept_upgrade(connection);
    // A header of two bytes and a payload of 17 make 19 bytes, which take about 570 ms at 30 ms
    // each. The 150 ms deadline therefore falls inside the frame, after about five bytes.
    for (char byte : server_frame(test::kOpText, "slowly-but-surely")) {
      if (!connection.write(std::string(1, byte))) return;
      std::this_thread::sleep_for(30ms);
    }
    connection.wait_for_close(5000);
  });
  auto socket = open(*server);
  ASSERT_TRUE(socket);
  // A deadline is a point in time, not a duration for each wait. Bytes keep arriving well within
  // the 10 s read timeout set by open(), so only the deadline can end this receive.
  socket->set_deadline(std::chrono::steady_clock::now() + 150ms);
  auto cut = socket->receive();
  ASSERT_TRUE(cut.has_value()) << cut.error().to_string();
  EXPECT_FALSE(cut->has_value());
  // Lifts the deadline, so the next receive is bounded by the read timeout alone and can finish
  // the frame from the bytes already received.
  socket->set_deadline(std::nullopt);
  auto message = next_message(*socket);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "slowly-but-surely");
}

TEST_P(WebSocketTest, FailsOnAFloodOfControlFramesOrFragments) {
  struct Case {
    const char* name;
    std::string opening;
    std::string repeated;
    std::string error;
  };
  // Each row passes one limit and stays under the others. The fragments carry one byte each, so
  // after 4096 of them the message is about 4 KiB, far below the size limit, and the count alone
  // has to stop it.
  const std::vector<Case> cases = {
      {"pings", "", server_frame(test::kOpPing, "p"),
       "WebSocket error: control-frame flood: more than 100 ping or pong frames within 1 s"},
      {"pongs", "", server_frame(test::kOpPong, "p"),
       "WebSocket error: control-frame flood: more than 100 ping or pong frames within 1 s"},
      {"fragments", server_frame(test::kOpText, "a", false), server_frame(test::kOpContinuation, "b", false),
       "WebSocket error: received a message in more than 4096 fragments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve([&c](ServerConnection& connection) {
      accept_upgrade(connection, c.opening);
      std::string burst;
      // One burst of 500 pings or pongs is already over the 100 allowed per second. The fragment
      // limit takes nine bursts, as eight give 4000.
      for (int i = 0; i < 500; ++i) burst += c.repeated;
      while (connection.write(burst)) {
      }  // until the client has gone
    });
    // Declared after the server and so destroyed before it. The client's end is gone by the time
    // the server is torn down, which lets the handler's write loop finish.
    auto socket = open(*server);
    ASSERT_TRUE(socket);
    EXPECT_EQ(receive_error(*socket), c.error);
  }
}

TEST_P(WebSocketTest, NamesTheLengthOfAFrameOverTheLimit) {
  // The first length is 50 MiB. The second is 2 to the 63rd, which does not fit a signed 64-bit
  // integer: the client must handle it as unsigned to refuse it and print it correctly. Only four
  // payload bytes are sent, so the refusal rests on the header.
  for (const std::uint64_t announced : {std::uint64_t{52'428'800}, std::uint64_t{1} << 63}) {
    SCOPED_TRACE(announced);
    auto server = serve([announced](ServerConnection& connection) {
      accept_upgrade(connection);
      connection.write(server_frame(test::kOpText, "xxxx", true, announced));
      connection.wait_for_close(5000);
    });
    auto socket = open(*server);
    ASSERT_TRUE(socket);
    EXPECT_EQ(receive_error(*socket),
              fmt::format(
                  "WebSocket error: received a frame of {} bytes, over the limit of 16777216 bytes (16 MiB)",
                  announced));
  }
}

TEST_P(WebSocketTest, FailsWhenNothingListens) {
  const std::string port = std::to_string(test::closed_loopback_port());
  auto socket = WebSocket::connect(
      upgrade_request(std::string(tls() ? "wss" : "ws") + "://127.0.0.1:" + port + "/", "127.0.0.1:" + port),
      kConnectTimeout);
  ASSERT_FALSE(socket.has_value());
  std::string text = socket.error().to_string();
  // The elapsed milliseconds vary from run to run, so only the text before and after them is
  // compared. It is the same for wss, because the connection fails before any TLS handshake.
  EXPECT_TRUE(text.starts_with("WebSocket error: Failed to connect to 127.0.0.1 port " + port + " after "))
      << text;
  EXPECT_TRUE(text.ends_with(" ms: Connection refused")) << text;
}

// Always uses wss and lets each test choose the host to connect to and the names in the
// certificate separately. Certificate checks and SNI depend on how those two relate.
class WebSocketTls : public testing::Test {
 protected:
  Result<WebSocket> connect_to(const LoopbackServer& server, const std::string& host) {
    std::string authority = host + ":" + std::to_string(server.port());
    return WebSocket::connect(upgrade_request("wss://" + authority + "/", authority), kConnectTimeout);
  }
  // The promise is optional and held by pointer, so it must outlive the server. It can be set only
  // once, which limits such a handler to one connection. The name is stored before the upgrade, so
  // it is available even if the upgrade fails.
  static LoopbackServer::Handler upgrade_and_wait(std::promise<std::optional<std::string>>* sni = nullptr) {
    return [sni](ServerConnection& connection) {
      if (sni != nullptr) sni->set_value(connection.server_name());
      accept_upgrade(connection);
      connection.wait_for_close(5000);
    };
  }

  // As in WebSocketTest, ca must come before trust, which is initialised from its file.
  test::TestCa ca;
  test::ScopedEnv trust{"SSL_CERT_FILE", ca.ca_file()};
};

TEST_F(WebSocketTls, SendsSniForANameAndVerifiesIt) {
  std::promise<std::optional<std::string>> sni;
  // The certificate lists no address, so the connection succeeds only if the client checks the
  // name it was given and not the address that name resolves to.
  LoopbackServer server(upgrade_and_wait(&sni), ca.issue_server_cert({"localhost"}, {}));
  auto socket = connect_to(server, "localhost");
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  EXPECT_EQ(sni.get_future().get(), std::optional<std::string>("localhost"));
}

TEST_F(WebSocketTls, SendsNoSniForAnAddressAndVerifiesTheAddress) {
  std::promise<std::optional<std::string>> sni;
  // The reverse case: the certificate lists only the address. SNI carries host names and not
  // address literals, so the server must see none.
  LoopbackServer server(upgrade_and_wait(&sni), ca.issue_server_cert({}, {"127.0.0.1"}));
  auto socket = connect_to(server, "127.0.0.1");
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  EXPECT_EQ(sni.get_future().get(), std::nullopt);
}

TEST_F(WebSocketTls, RefusesACertificateForAnotherHostName) {
  // The issuer is the trusted test CA, so the mismatch of names is the one reason left to refuse.
  LoopbackServer server(upgrade_and_wait(), ca.issue_server_cert({"other.example"}, {"127.0.0.2"}));
  auto socket = connect_to(server, "localhost");
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().to_string(),
            "WebSocket error: TLS certificate verification failed for localhost: hostname mismatch");
}

TEST_F(WebSocketTls, RefusesACertificateThatDoesNotNameTheAddress) {
  // That localhost usually resolves to this address does not help: an address is matched only
  // against the addresses in the certificate.
  LoopbackServer server(upgrade_and_wait(), ca.issue_server_cert({"localhost"}, {}));
  auto socket = connect_to(server, "127.0.0.1");
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().to_string(),
            "WebSocket error: TLS certificate verification failed for 127.0.0.1: IP address mismatch");
}

TEST_F(WebSocketTls, RefusesAServerOutsideTheTrustedRoots) {
  LoopbackServer server(upgrade_and_wait(), ca.issue_server_cert({"localhost"}, {"127.0.0.1"}));
  test::ScopedEnv untrusted("SSL_CERT_FILE", "/nonexistent/ca.pem");
  test::ScopedEnv no_dir("SSL_CERT_DIR", "/nonexistent");
  auto socket = connect_to(server, "127.0.0.1");
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().to_string(),
            "WebSocket error: TLS certificate verification failed for 127.0.0.1: unable to get local issuer "
            "certificate");
}

TEST(WebSocketIpv6, ConnectsToABracketedAddress) {
  // Declared outside the try block so that the server lives on after it. An exception while
  // starting on ::1 skips the test, as on a machine without IPv6.
  std::unique_ptr<LoopbackServer> server;
  try {
    server = std::make_unique<LoopbackServer>(
        [](ServerConnection& connection) {
          accept_upgrade(connection, server_frame(test::kOpText, "over-ipv6"));
          connection.wait_for_close(5000);
        },
        std::nullopt, "::1");
  } catch (const std::exception& error) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
  }
  // The brackets keep the colons of the address apart from the one before the port. They belong in
  // both the URL and the Host header; the client has to remove them before connecting.
  std::string authority = "[::1]:" + std::to_string(server->port());
  auto socket = WebSocket::connect(upgrade_request("ws://" + authority + "/", authority), kConnectTimeout);
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  // This test does not go through open(), so it sets its own limit; without one, a message that
  // never came would block the receive.
  socket->set_read_timeout(10s);
  auto message = next_message(*socket);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "over-ipv6");
}

}  // namespace
}  // namespace tollvane::net
