// The TWS API client over real loopback sockets against a small in-test gateway: the
// handshake and its refusals, routing of replies, cancellation on drop, notices, the order
// stream, pacing as counted by the gateway, and the end of everything when the last holder
// of the client lets go.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_tws_gateway.hpp"
#include "tws/client.hpp"
#include "tws/framing.hpp"

namespace tollvane::tws {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A failed connect is recorded as a non-fatal failure and comes back as a null pointer, so callers
// follow with ASSERT_TRUE(client) before they dereference it. The error text is read only when the
// expectation fails, which is when the result holds an error.
std::shared_ptr<Client> connect_to(FakeGateway& gateway, int32_t client_id = 7) {
  auto client = Client::connect(gateway.address(), client_id);
  EXPECT_TRUE(client) << client.error().message;
  return client ? *client : nullptr;
}

// Takes the next item of a subscription and returns it as the type the test expects, waiting up to
// ten seconds so that a lost message fails the test rather than hanging it. The function returns a
// value, so ASSERT macros can't be used in it: a timeout, an end or a wrong type is recorded, and
// a default T lets the caller's own comparison run on.
template <typename T>
T expect_item(Subscription& subscription) {
  auto item = subscription.next_for(10s);
  if (!item) {
    // The inner error is tested before use because a stream can stop giving items without one; the
    // number of the reason is printed in either case.
    ADD_FAILURE() << "no item: " << static_cast<int>(item.error().why)
                  << (item.error().error ? " " + item.error().error->message : "");
    return T{};
  }
  // The alternative is checked first because std::get on the wrong one would throw, and the report
  // would then lack the name of the message that came instead.
  if (!std::holds_alternative<T>(*item)) {
    ADD_FAILURE() << "unexpected " << message_name(*item);
    return T{};
  }
  return std::get<T>(*item);
}

// --- Handshake -----------------------------------------------------------------------------

TEST(TwsClient, HandshakeStartsTheApiAndSeedsTheOrderIdCounter) {
  FakeGateway gateway;
  auto client = connect_to(gateway, 28);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->server_version(), 200);
  EXPECT_EQ(client->connection_time(), "20250415 19:38:30 British Summer Time");
  // The first message the gateway holds must be START_API, with 28, the client id given to
  // connect_to above, as its third field.
  const auto first = gateway.received().at(0).fields;
  EXPECT_EQ(first, (Fields{"71", "2", "28", ""}));

  // Ids from NEXT_VALID_ID (5) on, distinct under concurrent use.
  std::vector<std::future<std::vector<int32_t>>> takers;
  // Four threads draw 50 ids each. The lambda holds the client by reference, which is sound
  // because every future is collected below before the client goes out of scope.
  for (int t = 0; t < 4; ++t) {
    takers.push_back(std::async(std::launch::async, [&] {
      std::vector<int32_t> ids;
      for (int i = 0; i < 50; ++i) ids.push_back(client->next_order_id());
      return ids;
    }));
  }
  std::set<int32_t> all;
  for (auto& taker : takers) {
    for (int32_t id : taker.get()) all.insert(id);
  }
  // The set folds duplicates, so 200 entries mean that no id was handed out twice. With 5 as the
  // lowest and 5 + 200 - 1 = 204 as the highest, there are no gaps either.
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(*all.begin(), 5);
  EXPECT_EQ(*all.rbegin(), 204);
}

TEST(TwsClient, RefusesServerVersionsOutsideTheTextProtocolRange) {
  // 186 and 201 sit directly outside the two ends of the accepted range 187..200; 176 and 213 lie
  // further out.
  for (const std::string version : {"186", "176", "201", "213"}) {
    SCOPED_TRACE(version);
    FakeGateway gateway({}, version);
    auto client = Client::connect(gateway.address(), 1);
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().message.find("server version " + version), std::string::npos)
        << client.error().message;
    EXPECT_NE(client.error().message.find("187..200"), std::string::npos) << client.error().message;
    // Waiting for the client to hang up comes before looking at the received messages, so that
    // anything sent ahead of the close has been counted.
    EXPECT_TRUE(gateway.wait_for_disconnect());
    EXPECT_TRUE(gateway.received().empty());  // no START_API after a refused version
  }
}

TEST(TwsClient, AcceptsTheLowestVersionOfTheRange) {
  // The third argument is a callback that sends the opening messages. This one announces 1 as the
  // next order id, which is why the last check expects 1 and not the 5 of the default gateway.
  FakeGateway gateway({}, "187", [](FakeGateway& g) {
    g.send({"15", "1", "DU111"});
    // In this older layout a version field, 2, stands before the id -1. Read with the newer layout
    // the fields would shift by one; read rightly it is a notice, and the connect goes on.
    g.send({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});  // ERR_MSG before 194
    g.send({"9", "1", "1"});
  });
  auto client = connect_to(gateway);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->server_version(), 187);
  EXPECT_EQ(client->next_order_id(), 1);
}

TEST(TwsClient, NothingListeningIsAConnectionRefusedError) {
  int port = 0;
  {
    FakeGateway probe;  // take a free port, then let it go
    // The port is whatever follows the last colon of the address. It is copied out because the
    // probe is destroyed at the end of this block, and the connect after it needs a port with no
    // listener.
    port = std::stoi(probe.address().substr(probe.address().rfind(':') + 1));
    auto client = Client::connect(probe.address(), 1);
  }
  auto client = Client::connect("127.0.0.1:" + std::to_string(port), 1);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message.find("Connection refused"), std::string::npos) << client.error().message;
}

// Three things arrive in order: a notice to pass over, the error that decides the outcome, and a
// close. The error text must survive the close, so the result names TWS error 326 and not a
// connection reset.
TEST(TwsClient, SessionErrorBeforeTheApiStartsFailsTheConnect) {
  FakeGateway gateway({}, "200", [](FakeGateway& g) {
    g.send(err(-1, 2104, "Market data farm connection is OK:usfarm"));  // a notice: not the failure
    g.send(
        err(-1, 326, "Unable to connect as the client id is already in use. Retry with a unique client id."));
    g.close_connection();
  });
  auto client = Client::connect(gateway.address(), 1);
  ASSERT_FALSE(client);
  EXPECT_NE(
      client.error().message.find("TWS error 326: Unable to connect as the client id is already in use"),
      std::string::npos)
      << client.error().message;
}

TEST(TwsClient, GatewayClosingDuringTheHandshakeReadsAsAConnectionReset) {
  // The gateway closes without sending an account list, an order id or an error, so the client has
  // only the lost connection to report.
  FakeGateway gateway({}, "200", [](FakeGateway& g) { g.close_connection(); });
  auto client = Client::connect(gateway.address(), 1);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message.find("connection reset"), std::string::npos) << client.error().message;
}

// --- Routing ---------------------------------------------------------------------------------

TEST(TwsClient, ManagedAccountsAndContractLookupsAreAnsweredInOrder) {
  // The handler picks the reply by the message id in the first field and echoes the request id,
  // which the client needs for routing. That id is the second field of message 81 but the third of
  // message 9, where a version comes before it.
  FakeGateway gateway([](FakeGateway& g, const Fields& f) {
    // The empty entry between the two commas must be dropped, so three comma-separated parts give
    // two accounts.
    if (f[0] == "17") g.send({"15", "1", "DU111,,DU222"});
    if (f[0] == "81") {
      // The 1 after the request id counts the symbols, and the 2 after USD counts the derivative
      // types that follow it, OPT and WAR. The description is found only once both types have been
      // read.
      g.send({"79", f[1], "1", "265598", "AAPL", "STK", "NASDAQ", "USD", "2", "OPT", "WAR", "APPLE INC", ""});
    }
    if (f[0] == "9") {
      const std::string& req = f[2];
      // An unknown symbol gets the error and no end message, so the error alone has to complete
      // the request.
      if (f[4] == "NOPE") {
        g.send(err(std::stoi(req), 200, "No security definition has been found for the request"));
        return;
      }
      // Two rows go out under one request id and differ only in the exchange. The checks below
      // rely on their order: SMART is at index 0 and NASDAQ at index 1.
      for (const char* exchange : {"SMART", "NASDAQ"}) {
        g.send({"10",
                req,
                f[4],
                "STK",
                "",
                "",
                "0",
                "",
                exchange,
                "USD",
                f[4],
                "NMS",
                "NMS",
                "265598",
                "0.01",
                "",
                "LMT,MKT",
                "SMART,NASDAQ",
                "1",
                "0",
                "APPLE INC",
                "NASDAQ",
                "",
                "Technology",
                "Computers",
                "Computers",
                "US/Eastern",
                "20250324:0400-20250324:2000",
                "20250324:0930-20250324:1600",
                "",
                "",
                "0",
                "1",
                "",
                "",
                "26",
                "",
                "COMMON",
                "0.0001",
                "0.0001",
                "100",
                "0"});
      }
      // This closes the list. contract_details returns all rows together, so it needs this message
      // to know that the second row was the last.
      g.send({"52", "1", req});
    }
  });
  auto client = connect_to(gateway);
  ASSERT_TRUE(client);

  auto accounts = client->managed_accounts();
  ASSERT_TRUE(accounts) << accounts.error().message;
  EXPECT_EQ(*accounts, (std::vector<std::string>{"DU111", "DU222"}));

  auto symbols = client->matching_symbols("AAP");
  ASSERT_TRUE(symbols) << symbols.error().message;
  ASSERT_EQ(symbols->size(), 1u);
  EXPECT_EQ(symbols->at(0).contract.description, "APPLE INC");
  EXPECT_EQ(symbols->at(0).derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));

  auto details = client->contract_details(stock_contract("AAPL"));
  ASSERT_TRUE(details) << details.error().message;
  ASSERT_EQ(details->size(), 2u);
  EXPECT_EQ(details->at(1).contract.exchange, "NASDAQ");
  EXPECT_EQ(details->at(0).long_name, "APPLE INC");

  auto none = client->contract_details(stock_contract("NOPE"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "TWS error 200: No security definition has been found for the request");
}

TEST(TwsClient, ConcurrentSummariesGetTheirOwnRowsNoticesAndErrors) {
  FakeGateway gateway;
  auto client = connect_to(gateway);
  ASSERT_TRUE(client);
  auto first = client->account_summary("All", "NetLiquidation");
  auto second = client->account_summary("All", "BuyingPower");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(gateway.wait_for("62", 2));
  const std::string a = std::to_string(first->request_id());
  const std::string b = std::to_string(second->request_id());
  EXPECT_NE(a, b);

  // Interleaved replies, a notice for the first, an error for the second.
  gateway.send({"63", "1", b, "DU111", "BuyingPower", "4000", "USD"});
  gateway.send({"63", "1", a, "DU111", "NetLiquidation", "1000", "USD"});
  // A 2100 under a request id is a notice: it is delivered as an ordinary item between the row and
  // the end message, and the stream stays open. The 321 sent to the other request ends that one as
  // a failure.
  gateway.send(err(first->request_id(), 2100, "API client has been unsubscribed from account data."));
  gateway.send({"64", "1", a});
  gateway.send(err(second->request_id(), 321, "Error validating request"));

  // The first subscription is read to its end before the second is touched, although the second's
  // row was sent first. This works only if each request has a queue of its own.
  EXPECT_EQ(expect_item<AccountSummary>(*first).value, "1000");
  EXPECT_EQ(expect_item<ErrorMessage>(*first).code, 2100);
  EXPECT_EQ(expect_item<AccountSummaryEnd>(*first).req_id, first->request_id());

  EXPECT_EQ(expect_item<AccountSummary>(*second).value, "4000");
  auto failed = second->next_for(10s);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().failed());
  EXPECT_EQ(failed.error().error->message, "TWS error 321: Error validating request");
  EXPECT_TRUE(second->next_for(10s).error().ended());  // the error is handed out once
}

TEST(TwsClient, DroppingAStreamSendsItsCancellation) {
  FakeGateway gateway;
  auto client = connect_to(gateway);
  ASSERT_TRUE(client);
  // The ids are copied out of the block because the subscriptions no longer exist when the
  // cancellations are compared.
  int32_t summary_id = 0;
  int32_t pnl_id = 0;
  {
    auto summary = client->account_summary("All", "NetLiquidation");
    auto positions = client->positions();
    auto pnl = client->pnl("DU111", "");
    ASSERT_TRUE(summary && positions && pnl);
    summary_id = summary->request_id();
    pnl_id = pnl->request_id();
  }
  // These are ids of messages sent by the client, where 63 and 64 cancel the summary and the
  // positions. The same numbers coming from the gateway mean a summary row and its end, as in the
  // test above.
  ASSERT_TRUE(gateway.wait_for("63") && gateway.wait_for("64") && gateway.wait_for("93"));
  std::vector<Fields> cancels;
  for (const auto& message : gateway.received()) {
    if (message.fields[0] == "63" || message.fields[0] == "64" || message.fields[0] == "93") {
      cancels.push_back(message.fields);
    }
  }
  // Dropped in reverse order of creation: P&L, positions, summary.
  EXPECT_EQ(cancels,
            (std::vector<Fields>{
                {"93", std::to_string(pnl_id)}, {"64", "1"}, {"63", "1", std::to_string(summary_id)}}));
}

// Neither the positions cancellation nor the rows carry a request id, so two streams at once could
// not be told apart. The client therefore holds the second request back until the first
// subscription is gone.
TEST(TwsClient, ASecondPositionsRequestWaitsForTheFirstToBeDropped) {
  FakeGateway gateway([](FakeGateway& g, const Fields& f) {
    if (f[0] == "61") {
      g.send({"61", "3", "DU111", "265598", "AAPL", "STK", "", "0.0", "", "", "NASDAQ", "USD", "AAPL", "NMS",
              "10", "150"});
      g.send({"62", "1"});
    }
  });
  auto client = connect_to(gateway);
  ASSERT_TRUE(client);
  auto first = client->positions();
  ASSERT_TRUE(first);
  EXPECT_EQ(expect_item<PositionData>(*first).position.text(), "10");
  EXPECT_TRUE(std::holds_alternative<PositionEnd>(first->next().value()));

  // The second call blocks while the first subscription lives, so it runs on its own thread and
  // leaves this one free to drop the first.
  auto second = std::async(std::launch::async, [&] {
    auto subscription = client->positions();
    EXPECT_TRUE(subscription);
    return expect_item<PositionData>(*subscription).account;
  });
  std::this_thread::sleep_for(100ms);  // gives a wrong client the chance to send too early
  // Assigning an error destroys the subscription held in the result; that sends the cancellation
  // and lets the waiting request through.
  first = fail(Error::config("dropped"));
  EXPECT_EQ(second.get(), "DU111");
  const auto ids = gateway.received_ids();
  // Index 0 is START_API and is skipped. The range stops after three ids because the second
  // subscription, dropped when its lambda returns, sends a further 64 that may or may not have
  // arrived yet.
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 1, ids.begin() + 4),
            (std::vector<std::string>{"61", "64", "61"}));
}

TEST(TwsClient, OrderStreamCarriesUnsolicitedOrderMessagesButNotSessionNotices) {
  FakeGateway gateway;
  auto client = connect_to(gateway);
  ASSERT_TRUE(client);
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  // This notice goes out ahead of the order messages, so if it were routed to the stream, the
  // first expect_item below would meet it and fail on the type.
  gateway.send(err(-1, 2106, "HMDS data farm connection is OK:ushmds"));
  gateway.send({"3", "5", "PreSubmitted", "0", "100", "0", "600745656", "0", "0", "7", "", "0"});
  gateway.send({"11",
                "-1",
                "5",
                "265598",
                "AAPL",
                "STK",
                "",
                "0.0",
                "",
                "",
                "IEX",
                "USD",
                "AAPL",
                "NMS",
                "0000e0d5.67fe667b.01.01",
                "20250415  19:38:31",
                "DU111",
                "IEX",
                "BOT",
                "100",
                "201.94",
                "600745656",
                "7",
                "0",
                "100",
                "201.94",
                "",
                "",
                "",
                "",
                "2",
                "0",
                ""});
  gateway.send({"59", "1", "0000e0d5.67fe667b.01.01", "1.0", "USD", "1.7976931348623157E308",
                "1.7976931348623157E308", ""});
  // The id 5 names an order, which makes this an order message. The stream hands it over as an
  // item and does not end, even though it reports a rejection.
  gateway.send(err(5, 201, "Order rejected - reason: no trading permissions"));
  gateway.send(err(-1, 1100, "Connectivity between IB and Trader Workstation has been lost."));

  EXPECT_EQ(expect_item<OrderStatus>(*updates).status, "PreSubmitted");
  EXPECT_EQ(expect_item<ExecutionData>(*updates).execution.exec_id, "0000e0d5.67fe667b.01.01");
  EXPECT_EQ(expect_item<CommissionReport>(*updates).commission_and_fees, 1.0);
  const auto rejection = expect_item<ErrorMessage>(*updates);
  EXPECT_EQ(rejection.id, 5);
  EXPECT_EQ(rejection.code, 201);
  // Session notices (id -1) are not order messages; the stream stays open.
  auto nothing = updates->try_next();
  ASSERT_FALSE(nothing);
  // empty() means that nothing is waiting on an open stream, as distinct from ended() or failed().
  EXPECT_TRUE(nothing.error().empty());
}

TEST(TwsClient, CancellationSeesTheOrdersStatusAndTheStreamSeesItToo) {
  // Order 41 is answered with a status and a notice, any other id with a refusal. Message 4 is the
  // cancellation when the client sends it.
  FakeGateway gateway([](FakeGateway& g, const Fields& f) {
    if (f[0] != "4") return;
    const std::string& id = f[1];
    if (id == "41") {
      g.send({"3", id, "Cancelled", "0", "100", "0", "71270927", "0", "0", "7", "", "0"});
      g.send(err(41, 202, "Order Canceled - reason:"));
    } else {
      g.send(err(std::stoi(id), 10148,
                 "OrderId " + id + " that needs to be cancelled cannot be cancelled, state: Filled."));
    }
  });
  auto client = connect_to(gateway);
  ASSERT_TRUE(client);
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);

  auto cancel = client->cancel_order(41);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(expect_item<OrderStatus>(*cancel).status, "Cancelled");
  EXPECT_EQ(expect_item<ErrorMessage>(*cancel).code, 202);  // a notice, not a failure
  // The same two messages were already read from the cancellation's own subscription. Each
  // subscription gets its own delivery, so reading one takes nothing from the other.
  EXPECT_EQ(expect_item<OrderStatus>(*updates).status, "Cancelled");
  EXPECT_EQ(expect_item<ErrorMessage>(*updates).code, 202);
  ASSERT_TRUE(gateway.wait_for("4"));
  EXPECT_EQ(gateway.received().back().fields, (Fields{"4", "41", "", "", "2147483647"}));

  // The call itself succeeds because the request could be sent; the gateway's refusal comes later,
  // as the failure of the subscription.
  auto refused = client->cancel_order(42);
  ASSERT_TRUE(refused);
  auto failed = refused->next_for(10s);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().failed());
  EXPECT_NE(failed.error().error->message.find("TWS error 10148"), std::string::npos);
}

TEST(TwsClient, OpenOrdersBatchEndsWithOpenOrderEnd) {
  FakeGateway gateway([](FakeGateway& g, const Fields& f) {
    if (f[0] == "16") {
      g.send({"3", "5", "Submitted", "0", "100", "0", "600745656", "0", "0", "7", "", "0"});
      g.send({"53", "1"});
    }
  });
  auto client = connect_to(gateway);
  ASSERT_TRUE(client);
  auto orders = client->all_open_orders();
  ASSERT_TRUE(orders);
  EXPECT_EQ(expect_item<OrderStatus>(*orders).order_id, 5);
  // The returned value is not needed: the helper records a failure if the item is of another type.
  expect_item<OpenOrderEnd>(*orders);
}

// --- Malformed and oversized input ------------------------------------------------------------

TEST(TwsClient, MalformedMessagesAreSkippedAndFailOnlyAOneShotRequest) {
  FakeGateway gateway([](FakeGateway& g, const Fields& f) {
    if (f[0] == "92") {
      // The unreadable row is dropped without ending the stream, so the first item the test
      // receives is the 12.5 of the next row.
      g.send({"94", f[1], "not-a-number", "0", "0"});
      g.send({"94", f[1], "12.5", "3", "4"});
    }
    if (f[0] == "81") g.send({"79", f[1], "2", "265598", "AAPL"});  // announces more than it holds
  });
  auto client = connect_to(gateway);
  ASSERT_TRUE(client);
  auto pnl = client->pnl("DU111", "");
  ASSERT_TRUE(pnl);
  EXPECT_EQ(expect_item<Pnl>(*pnl).daily_pnl, 12.5);

  auto symbols = client->matching_symbols("AAP");
  // A one-shot request has a single reply to wait for, so skipping a malformed one would leave the
  // caller waiting. It fails with the name of the message instead.
  ASSERT_FALSE(symbols);
  EXPECT_NE(symbols.error().message.find("malformed SYMBOL_SAMPLES message"), std::string::npos)
      << symbols.error().message;

  // The connection is still in use: the stream goes on.
  gateway.send({"94", std::to_string(pnl->request_id()), "13.5", "3", "4"});
  EXPECT_EQ(expect_item<Pnl>(*pnl).daily_pnl, 13.5);
}

TEST(TwsClient, OversizedMessageEndsTheConnectionWithAnError) {
  FakeGateway gateway;
  auto client = connect_to(gateway);
  ASSERT_TRUE(client);
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  // The length 4 is passed explicitly because the literal contains zero bytes and would otherwise
  // stop after the first. Read as a big-endian length, the bytes give 0x01000000 = 16777216. No
  // body follows, so the client must decide on the prefix alone.
  gateway.send_raw(std::string("\x01\x00\x00\x00", 4));  // 16 MiB: one byte over the limit
  auto ended = updates->next_for(10s);
  ASSERT_FALSE(ended);
  ASSERT_TRUE(ended.error().failed());
  EXPECT_NE(ended.error().error->message.find("16777216 bytes"), std::string::npos)
      << ended.error().error->message;
  EXPECT_TRUE(gateway.wait_for_disconnect());
  // A request made after the connection has ended is refused at the call, with a message of its
  // own, and returns no subscription.
  auto late = client->positions();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "the connection to TWS/Gateway is closed");
}

TEST(TwsClient, GatewayClosingEndsEverySubscriptionAndBlockedRequest) {
  FakeGateway gateway([](FakeGateway& g, const Fields& f) {
    if (f[0] == "81") g.close_connection();  // drops the connection instead of answering
  });
  auto client = connect_to(gateway);
  ASSERT_TRUE(client);
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  // This call is waiting for its reply when the connection drops, and the order stream above is
  // idle. Both must be released, the request with the reason and the stream as failed.
  auto symbols = client->matching_symbols("AAP");
  ASSERT_FALSE(symbols);
  EXPECT_EQ(symbols.error().message, "the gateway closed the connection");
  auto ended = updates->next();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().failed());
}

// --- Pacing ---------------------------------------------------------------------------------

TEST(TwsClient, NoSecondAtTheGatewayHoldsMoreThanFiftyMessages) {
  FakeGateway gateway;
  auto client = connect_to(gateway);
  ASSERT_TRUE(client);
  constexpr int kOrders = 120;
  Order order;
  order.action = "BUY";
  order.total_quantity = Decimal("1");
  order.order_type = "MKT";
  for (int i = 0; i < kOrders; ++i) {
    ASSERT_TRUE(client->place_order(client->next_order_id(), stock_contract("AAPL"), order));
  }
  ASSERT_TRUE(gateway.wait_for("3", kOrders));
  // Every message (START_API included) by its arrival at the gateway: the 51st after any
  // message must arrive at least a second after it.
  const auto received = gateway.received();
  // The 120 orders and START_API make 121 messages.
  ASSERT_EQ(received.size(), kOrders + 1u);
  // Each message is compared with the one 50 places later, so i runs from 0 to 70. This checks a
  // sliding window: a burst across the boundary of two clock seconds would be caught too. Messages
  // 0, 50 and 100 alone put at least two seconds into the run.
  for (std::size_t i = 0; i + 50 < received.size(); ++i) {
    EXPECT_GE(received[i + 50].at - received[i].at, 1s) << "messages " << i << " to " << i + 50;
  }
}

// --- Lifetime ---------------------------------------------------------------------------------

TEST(TwsClient, DroppingTheLastHolderClosesTheSocketAndEndsEverySubscription) {
  FakeGateway gateway;
  auto client = connect_to(gateway);
  ASSERT_TRUE(client);
  auto pnl = client->pnl("DU111", "");
  auto updates = client->order_updates();
  ASSERT_TRUE(pnl && updates);
  // next() has no time limit, so this thread can finish only if dropping the client ends the
  // stream.
  auto blocked = std::async(std::launch::async, [&] { return pnl->next(); });

  // The subscriptions do not count as holders: this reset releases the last one although two of
  // them are still alive.
  client.reset();
  auto ended = blocked.get();
  ASSERT_FALSE(ended);
  // Closing from this side is an orderly end, so the streams report ended(). A close by the
  // gateway reports failed(), as tested above.
  EXPECT_TRUE(ended.error().ended());
  EXPECT_TRUE(updates->next().error().ended());
  EXPECT_TRUE(gateway.wait_for_disconnect());
  // Subscriptions outliving the client drop quietly: no cancellation reaches anyone.
  pnl = fail(Error::config("dropped"));
  updates = fail(Error::config("dropped"));
  for (const auto& message : gateway.received()) EXPECT_NE(message.fields[0], "93");
}

}  // namespace
}  // namespace tollvane::tws
