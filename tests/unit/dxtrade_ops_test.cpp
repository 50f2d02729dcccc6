// The DXtrade handle's operations against the platform simulator over loopback: every
// request as the simulator received it (method, target, body bytes, headers), the replies
// the operations return, and how failures come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "closed_port.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade_sim.hpp"
#include "dxtrade_sim_session.hpp"
#include "log_capture.hpp"
#include "order_ticket.hpp"
#include "shared_simulator_suite.hpp"

namespace tollvane::dxtrade {
namespace {

using test::DxTradeSim;
using test::SimRequest;
using test::SimSessionOptions;

// Debug lines must stay off in this program, whatever the shell says; the switch is read
// once per process, so it is cleared before anything runs.
const bool kDebugCleared = [] { return ::unsetenv("TOLLVANE_DEBUG") == 0; }();

// The Session header lines other than Cookie, in the order they must be sent.
std::vector<std::pair<std::string, std::string>> expected_session_lines(const std::string& base,
                                                                        const std::string& csrf,
                                                                        const std::string& tracking) {
  // Fifteen lines, with Cookie left out because its value comes from the jar. Origin is the base
  // as given, while Referer adds one slash to it. The order matters, since callers compare this
  // list element by element with what was received.
  return {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"X-CSRF-Token", csrf},
      {"X-Atmosphere-tracking-id", tracking},
      {"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", R"("Linux")"},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", base},
      {"Referer", base + "/"},
  };
}

// The recorded lines whose names are in the Session set (Cookie aside), in received order.
std::vector<std::pair<std::string, std::string>> session_lines_of(const SimRequest& request) {
  std::vector<std::pair<std::string, std::string>> lines;
  // Only the names are used here, so the base, token and tracking id can stay empty.
  auto expected = expected_session_lines("", "", "");
  // The outer loop walks the received headers, so the result keeps their order. A header that was
  // sent twice shows up twice and breaks the comparison with the expected list.
  for (const auto& header : request.headers) {
    for (const auto& [name, value] : expected) {
      // The names are compared exactly, so a header sent in another letter case would be missing
      // from the result.
      if (header.first == name) lines.push_back(header);
    }
  }
  return lines;
}

// The body with its request id replaced by "ID", after checking the id's shape.
std::string with_request_id_masked(const std::string& body, const std::string& id_pattern) {
  // The match refers into the body, which has to stay alive until the prefix and suffix have been
  // copied out below.
  std::smatch match;
  std::regex id_member(R"re("requestId":"([^"]*)")re");
  if (!std::regex_search(body, match, id_member)) {
    // This failure does not stop the test. Returning the body unchanged lets the caller's
    // comparison go on and print it.
    ADD_FAILURE() << "no requestId in " << body;
    return body;
  }
  // regex_match needs the whole id to fit, so extra text before or after the expected shape is
  // reported too.
  EXPECT_TRUE(std::regex_match(match[1].str(), std::regex(id_pattern))) << match[1].str();
  // For example "requestId":"gwt-uid-1234-trk-1" becomes "requestId":"ID", and the rest of the
  // body stays byte for byte. This makes bodies comparable although their ids change from run to
  // run.
  return match.prefix().str() + R"("requestId":"ID")" + match.suffix().str();
}

// An order's id is a fixed prefix, a number from 1000 to 9999 and the handle's tracking id, here
// trk-1. Close requests end in a UUID instead.
const std::string kOrderIdPattern = "gwt-uid-[1-9][0-9]{3}-trk-1";

using test::ticket_of;

// An order sent at once, as a hotkey sends it: the platform's pre-check, then the order.
// The platform's reply text, or the failure.
Result<std::string> send_at_once(DxTradeHandle& dx, const OrderTicket& ticket) {
  auto sent = dx.submit_order(ticket, Precheck::AsThePlatformDoes);
  // The error is handed on as it is, so tests can check its kind and message as submit_order
  // produced them.
  if (!sent) return fail(std::move(sent.error()));
  // Just the reply text is kept. A test that needs the order's key has to call submit_order
  // itself.
  return std::move(sent->reply);
}
// The 4 that opens the third group is the UUID version, and the 8, 9, a or b that opens the fourth
// is the variant. Upper-case digits do not match.
const std::string kUuidV4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// SetUp makes no handle here, because the tests need handles with different accounts, routes and
// tracking ids, sometimes two in one test.
class DxTradeOpsTest : public test::SharedSimulatorSuite<DxTradeOpsTest, DxTradeSim> {
 protected:
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    // The reset clears recorded requests and configured failures, which the simulator would
    // otherwise carry from one test into the next.
    sim_->reset();
  }

  static std::shared_ptr<DxTradeHandle> handle(const SimSessionOptions& options = {}) {
    return test::sim_handle(*sim_, options);
  }
  // A handle whose platform is gone: every request is a transport failure.
  static std::shared_ptr<DxTradeHandle> unreachable_handle(int port) {
    // The login runs against the live simulator, so cookies and token are real. The address is
    // swapped afterwards and before the handle is created, so each later request goes to the given
    // port.
    DxTradeHandleParts parts = test::log_in_to_sim(*sim_);
    parts.base_url = "http://127.0.0.1:" + std::to_string(port);
    return DxTradeHandle::create(std::move(parts));
  }
};

// One row is a ticket and what must come of it: the exact body, and whether the simulator takes
// the order. The body is checked for refused orders as well.
struct OrderCase {
  // Shown by SCOPED_TRACE with a failure, so the row can be found.
  const char* name;
  std::string symbol;
  std::string side;
  // May be negative or zero. The handle uses the magnitude and takes the sign from the side.
  double quantity;
  std::string order_type;
  std::optional<double> limit;
  std::optional<double> stop;
  // When this is empty the body says OPENING, for sells as well as buys.
  std::optional<std::string> position_effect;
  std::string expected_body;  // request id written as ID
  // False means that the order must come back as an HTTP 400 error.
  bool platform_accepts;
};

TEST_F(DxTradeOpsTest, OrderBodiesReachThePlatformByteForByte) {
  // Members appear in alphabetical order, so stopPrice falls between requestId and timeInForce.
  // Rows with a stop price in the body therefore spell out their ending instead of using this
  // tail.
  const std::string tail = R"(,"requestId":"ID","timeInForce":"DAY"})";
  const std::string aapl =
      R"({"accountId":"10001","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)";
  // Sell 100 is written as -100, sell -2.5 stays -2.5 and buy -3 becomes 3. Whole quantities lose
  // their decimal point, so 12.0 is written 12, except zero, which is 0.0 or -0.0. Prices keep
  // theirs, so 12.0 stays 12.0. The order type decides which prices are sent: LIMIT drops the stop
  // of 11.0, STOP_MARKET drops the limit of 10.5, MARKET drops both and STOP_LIMIT keeps both.
  const std::vector<OrderCase> cases = {
      {"sell 100 at market: negative integer, no prices", "AAPL", "SELL", 100, "MARKET", std::nullopt,
       std::nullopt, std::nullopt, aapl + R"("orderSide":"SELL","orderType":"MARKET","quantity":-100)" + tail,
       true},
      // The body carries a fraction as given; the platform refuses it for AAPL, a whole-share stock.
      {"fractional buy with a whole limit price", "AAPL", "BUY", 0.5, "LIMIT", 12.0, std::nullopt,
       std::nullopt,
       aapl + R"("limitPrice":12.0,"orderSide":"BUY","orderType":"LIMIT","quantity":0.5)" + tail, false},
      {"whole quantity is an integer, fractional price stays", "AAPL", "BUY", 12.0, "LIMIT", 12.25, 11.0,
       std::nullopt,
       aapl + R"("limitPrice":12.25,"orderSide":"BUY","orderType":"LIMIT","quantity":12)" + tail, true},
      {"zero sold is negative zero", "AAPL", "SELL", 0.0, "MARKET", std::nullopt, std::nullopt, std::nullopt,
       aapl + R"("orderSide":"SELL","orderType":"MARKET","quantity":-0.0)" + tail, false},
      {"zero bought is zero", "AAPL", "BUY", 0.0, "MARKET", std::nullopt, std::nullopt, std::nullopt,
       aapl + R"("orderSide":"BUY","orderType":"MARKET","quantity":0.0)" + tail, false},
      {"the magnitude counts, the side gives the sign", "AAPL", "SELL", -2.5, "MARKET", std::nullopt,
       std::nullopt, std::nullopt, aapl + R"("orderSide":"SELL","orderType":"MARKET","quantity":-2.5)" + tail,
       false},
      {"a negative buy becomes positive", "AAPL", "BUY", -3, "MARKET", std::nullopt, std::nullopt,
       std::nullopt, aapl + R"("orderSide":"BUY","orderType":"MARKET","quantity":3)" + tail, true},
      {"limit order without a limit price is still sent", "AAPL", "BUY", 1, "LIMIT", std::nullopt,
       std::nullopt, std::nullopt, aapl + R"("orderSide":"BUY","orderType":"LIMIT","quantity":1)" + tail,
       false},
      {"stop limit carries both prices", "AAPL", "BUY", 1, "STOP_LIMIT", 10.5, 10.0, std::nullopt,
       aapl +
           R"("limitPrice":10.5,"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":1,"requestId":"ID","stopPrice":10.0,"timeInForce":"DAY"})",
       true},
      {"stop market carries only the stop", "AAPL", "BUY", 1, "STOP_MARKET", 10.5, 10.0, std::nullopt,
       aapl +
           R"("orderSide":"BUY","orderType":"STOP_MARKET","quantity":1,"requestId":"ID","stopPrice":10.0,"timeInForce":"DAY"})",
       true},
      {"market ignores both prices", "AAPL", "BUY", 1, "MARKET", 10.5, 10.0, std::nullopt,
       aapl + R"("orderSide":"BUY","orderType":"MARKET","quantity":1)" + tail, true},
      {"position effect as given", "AAPL", "SELL", 5, "MARKET", std::nullopt, std::nullopt, "CLOSING",
       R"({"accountId":"10001","legs":[{"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-5)" +
           tail,
       true},
  };
  // The rows share one handle, and the simulator is not reset between them. Reading the last
  // request for each path therefore gives the current row's request.
  auto dx = handle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send_at_once(*dx, ticket_of(c.symbol, c.side, c.quantity, c.order_type, c.limit, c.stop,
                                             "DAY", c.position_effect));
    // The pre-check and the order go to different paths, so each can be fetched separately after
    // the single call.
    SimRequest precheck = sim_->last_request("/api/prospectiveMetrics/orders/single");
    SimRequest order = sim_->last_request("/api/orders/single");
    EXPECT_EQ(order.method, "POST");
    // The id is masked for the comparison with the row. The pre-check is compared unmasked, which
    // proves that both requests carry the same id.
    EXPECT_EQ(with_request_id_masked(order.body, kOrderIdPattern), c.expected_body);
    // The pre-check is the same order, byte for byte, with the same header list.
    EXPECT_EQ(precheck.body, order.body);
    EXPECT_EQ(session_lines_of(precheck), session_lines_of(order));
    // Comparing the whole list also proves that the header was sent exactly once.
    EXPECT_EQ(order.header_values("Content-Length"),
              std::vector<std::string>{std::to_string(order.body.size())});
    if (c.platform_accepts) {
      ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
      EXPECT_NE(reply->find(R"("orderChainId")"), std::string::npos) << *reply;
    } else {
      ASSERT_FALSE(reply.has_value());
      // Calling error() needs a failed result, which is why the assertion before it is fatal.
      EXPECT_EQ(reply.error().kind, Error::Kind::Http);
      // Only the start is fixed, because the simulator's own explanation follows the colon.
      EXPECT_TRUE(reply.error().message.starts_with("HTTP 400 from " + sim_->url() + "/api/orders/single: "))
          << reply.error().message;
    }
  }
}

TEST_F(DxTradeOpsTest, OrdersCarryTheSessionHeadersInOrder) {
  auto parts = test::log_in_to_sim(
      *sim_, {.account_id = "10001", .default_stock_route = std::nullopt, .tracking_id = "trk-1"});
  // The cookie text and the token are copied now, because the parts are moved into the handle two
  // lines further on.
  std::string jar_cookie = parts.cookies.to_header_string();
  std::string csrf = parts.csrf_token;
  auto dx = DxTradeHandle::create(std::move(parts));
  ASSERT_TRUE(send_at_once(*dx, ticket_of("AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY")));
  SimRequest order = sim_->last_request("/api/orders/single");
  // With an empty token the header comparison below could pass without showing that a real token
  // was sent.
  ASSERT_FALSE(csrf.empty());
  EXPECT_EQ(session_lines_of(order), expected_session_lines(sim_->url(), csrf, "trk-1"));
  // The jar's own Cookie line is sent as built; the HTTP library may add its own store's line.
  auto cookie_lines = order.header_values("Cookie");
  // It is enough that one of the Cookie lines equals the jar's text exactly.
  EXPECT_NE(std::find(cookie_lines.begin(), cookie_lines.end(), jar_cookie), cookie_lines.end());
  // This shows that the jar held a session cookie from the login, so the search above was not for
  // an empty line.
  EXPECT_NE(jar_cookie.find("JSESSIONID="), std::string::npos);
  // The fifteen lines of the expected list and the Cookie line.
  EXPECT_EQ(dx->auth_headers().size(), 16u);
}

TEST_F(DxTradeOpsTest, TheRoutingMemberAndAMissingAccount) {
  // A default route is what puts additionalParameters into the body. The handles without one, in
  // the other order tests, send no such member.
  auto routed = handle({.account_id = "10001", .default_stock_route = "SMART", .tracking_id = "trk-1"});
  ASSERT_TRUE(
      send_at_once(*routed, ticket_of("AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "GTC")));
  EXPECT_EQ(
      with_request_id_masked(sim_->last_request("/api/orders/single").body, kOrderIdPattern),
      R"({"accountId":"10001","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"ID","timeInForce":"GTC"})");

  // An empty tracking id is chosen as well, so one request shows how both gaps are written.
  auto no_account =
      handle({.account_id = std::nullopt, .default_stock_route = std::nullopt, .tracking_id = ""});
  auto refused =
      send_at_once(*no_account, ticket_of("AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY"));
  EXPECT_FALSE(refused.has_value());  // the platform wants an account
  // The missing account is sent as an empty string and not left out. With an empty tracking id the
  // request id ends in its dash, as in gwt-uid-1234-.
  EXPECT_EQ(
      with_request_id_masked(sim_->last_request("/api/orders/single").body, "gwt-uid-[1-9][0-9]{3}-"),
      R"({"accountId":"","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"ID","timeInForce":"DAY"})");
}

TEST_F(DxTradeOpsTest, NonAsciiTextGoesOutAsUtf8) {
  auto dx = handle();
  (void)send_at_once(*dx, ticket_of("Société", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY"));
  EXPECT_NE(sim_->last_request("/api/orders/single").body.find("\"symbol\":\"Soci\xC3\xA9t\xC3\xA9\""),
            std::string::npos);
}

TEST_F(DxTradeOpsTest, PreCheckOutcomesOnlyProduceLines) {
  auto dx = handle();
  struct Case {
    const char* name;
    // Handed to the simulator before the order is sent. An empty object changes nothing.
    nlohmann::json config;
    std::string expected_line;  // regex
  };
  // The three rows cover a reply with figures, a reply that lacks resultingBP and so is logged
  // whole, and a pre-check that fails with status 500. In the first row the buying power has two
  // decimals and the effect four.
  const Case cases[] = {
      {"figures", nlohmann::json::object(),
       R"(\[order\] pre-check: resultingBP=-?[0-9]+\.[0-9]{2}, estimatedBPEffect=-?[0-9]+\.[0-9]{4}, PDT=false\n)"},
      {"reply without resultingBP",
       {{"faults", {"precheck-no-bp"}}},
       R"(\[order\] pre-check response: \{"status": "OK", "metrics": \{"potentialDayTrader": false\}, "warnings": \[.*\]\}\n)"},
      {"refused pre-check",
       {{"fail", {{"prospectiveMetrics/orders/single", 500}}}},
       R"(\[order\] pre-check failed \(continuing\): HTTP status 500 returned by )" + sim_->url() +
           R"(/api/prospectiveMetrics/orders/single\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the fault of the row before would still apply, and the count of orders at the
    // end of the loop would include earlier rows.
    sim_->reset();
    sim_->configure(c.config);
    // Made anew for each row, so one row's lines cannot satisfy the next row's patterns.
    test::LogCapture logged;
    auto reply = send_at_once(*dx, ticket_of("AAPL", "BUY", 2, "LIMIT", 100.0, std::nullopt, "DAY"));
    std::string err = logged.stop();
    ASSERT_TRUE(reply.has_value())
        << reply.error().to_string();  // the order goes out whatever the check said
    std::smatch payload;
    ASSERT_TRUE(std::regex_search(err, payload, std::regex(R"(\[order\] payload: (\{.*\})\n)"))) << err;
    // The logged payload is the body that was really sent, request id included.
    EXPECT_EQ(payload[1].str(), sim_->last_request("/api/orders/single").body);
    EXPECT_NE(err.find("[order] POST " + sim_->url() + "/api/prospectiveMetrics/orders/single (pre-check)\n"),
              std::string::npos)
        << err;
    // A search and not a full match, because the payload and POST lines stand in the same text.
    EXPECT_TRUE(std::regex_search(err, std::regex(c.expected_line))) << err;
    EXPECT_NE(err.find("[order] POST " + sim_->url() + "/api/orders/single (order)\n"), std::string::npos)
        << err;
    // The order is sent once in every case; a pre-check without figures or with a failure leads
    // neither to a second order nor to none.
    EXPECT_EQ(sim_->requests("/api/orders/single").size(), 1u);
  }
}

TEST_F(DxTradeOpsTest, ACheckedOrderGoesOutAloneAndQuietly) {
  auto dx = handle();
  test::LogCapture logged;
  // Precheck::Done tells the handle that the caller has already run the check, so it must not be
  // sent again.
  auto sent =
      dx->submit_order(ticket_of("AAPL", "BUY", 2, "LIMIT", 100.0, std::nullopt, "FOK"), Precheck::Done);
  std::string err = logged.stop();
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  // Asking for the list of requests, and not for the last one, lets the test show that there was
  // none.
  EXPECT_TRUE(sim_->requests("/api/prospectiveMetrics/orders/single").empty());
  ASSERT_EQ(sim_->requests("/api/orders/single").size(), 1u);
  SimRequest order = sim_->last_request("/api/orders/single");
  EXPECT_NE(order.body.find(R"("timeInForce":"FOK")"), std::string::npos) << order.body;
  // The key is the order's request id, which the acknowledgement comes back with.
  EXPECT_NE(order.body.find(R"("requestId":")" + sent->key + '"'), std::string::npos) << order.body;
  EXPECT_EQ(sent->key_kind, SubmittedOrder::Key::ClientOrderId);
  // The [order] lines belong to the path with a pre-check. Here even the payload line is absent.
  EXPECT_EQ(err.find("[order]"), std::string::npos) << err;
}

TEST_F(DxTradeOpsTest, FailedOrdersReportTheStatusUrlAndBody) {
  auto dx = handle();
  // The forced failure replaces the order's normal answer, so status and body are known and the
  // whole message can be compared.
  sim_->configure({{"fail", {{"orders/single", 503}}}});
  auto reply = send_at_once(*dx, ticket_of("AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, Error::Kind::Http);
  // The body arrives gzip-compressed and is shown decoded.
  EXPECT_EQ(
      reply.error().message,
      "HTTP 503 from " + sim_->url() +
          R"(/api/orders/single: {"errorCode": "SIMULATED_FAILURE", "description": "Failure forced for /api/orders/single"})");
  // to_string puts the error's kind in front, while the message field holds the text without it.
  EXPECT_TRUE(reply.error().to_string().starts_with("HTTP error: ")) << reply.error().to_string();
}

TEST_F(DxTradeOpsTest, TransportFailuresCarryTheClientsDescription) {
  int port = test::closed_loopback_port();
  auto dx = unreachable_handle(port);
  // The HTTP client's own description names host and port in this form. Looking for it shows that
  // its text reaches the caller and is not replaced by a general one.
  const std::string where = "127.0.0.1 port " + std::to_string(port);

  test::LogCapture logged;
  // Both steps fail here. The failed pre-check is logged and passed over, and the caller gets the
  // failure of the order itself.
  auto order = send_at_once(*dx, ticket_of("AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY"));
  std::string err = logged.stop();
  ASSERT_FALSE(order.has_value());
  // A failed connection has the same kind as a refused request, so callers must read the message
  // to tell them apart.
  EXPECT_EQ(order.error().kind, Error::Kind::Http);
  EXPECT_NE(order.error().message.find(where), std::string::npos) << order.error().message;
  // The client's text names the time it tried, so the two attempts' texts may differ.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\[order\] pre-check failed \(continuing\): [^\n]*127\.0\.0\.1 port )" +
                      std::to_string(port) + "[^\n]*\n")))
      << err;

  // Cancel hands on the client's text, while the short locate below puts the name of its operation
  // in front.
  auto cancel = dx->cancel_order("10001", "1");
  ASSERT_FALSE(cancel.has_value());
  EXPECT_NE(cancel.error().message.find(where), std::string::npos) << cancel.error().message;

  auto search = dx->search_symbol("AA");
  ASSERT_FALSE(search.has_value());
  EXPECT_EQ(search.error().kind, Error::Kind::Http);

  auto locate = dx->request_short_locate("GME", 100);
  ASSERT_FALSE(locate.has_value());
  EXPECT_EQ(locate.error().kind, Error::Kind::Http);
  EXPECT_TRUE(locate.error().message.starts_with("Short locate issue failed: ")) << locate.error().message;
  EXPECT_NE(locate.error().message.find(where), std::string::npos) << locate.error().message;

  // Operations that never fail keep their promise without a platform.
  EXPECT_TRUE(dx->subscribe_quotes({"AAPL"}).has_value());
  // With no connection at all the history request still reports success, just like the
  // subscription before it.
  EXPECT_TRUE(dx->request_order_history(0, 1).has_value());

  auto before = dx->account_id();
  auto switched = dx->switch_account("10002");
  ASSERT_FALSE(switched.has_value());
  EXPECT_NE(switched.error().message.find(where), std::string::npos) << switched.error().message;
  // When the switch never reaches the platform the handle keeps its account. This differs from a
  // 403 answer, after which the new account is kept.
  EXPECT_EQ(dx->account_id(), before);
}

TEST_F(DxTradeOpsTest, CancelEncodesItsQueryAndSendsNoBody) {
  auto dx = handle();
  // With a limit of 1.0 the order is still open when the cancel arrives, which the CANCELED in the
  // answer confirms.
  auto placed = send_at_once(*dx, ticket_of("AAPL", "BUY", 1, "LIMIT", 1.0, std::nullopt, "DAY"));
  ASSERT_TRUE(placed.has_value());
  std::smatch chain;
  // The chain id is taken from the order's reply, because cancel names an order by it and not by
  // the request id. The pattern allows a space after the colon.
  ASSERT_TRUE(std::regex_search(*placed, chain, std::regex(R"("orderChainId": ?([0-9]+))"))) << *placed;

  auto cancelled = dx->cancel_order("10001", chain[1].str());
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().to_string();
  EXPECT_NE(cancelled->find("CANCELED"), std::string::npos) << *cancelled;
  SimRequest request = sim_->last_request("/api/orders/cancel");
  EXPECT_EQ(request.method, "DELETE");
  // The account in the query is the one passed to the call.
  EXPECT_EQ(request.query, "accountId=10001&orderChainId=" + chain[1].str());
  EXPECT_TRUE(request.body.empty());
  // A DELETE without a body sends no Content-Length at all, whereas the POSTs for history and
  // short locates send a zero.
  EXPECT_TRUE(request.header_values("Content-Length").empty());
  EXPECT_EQ(session_lines_of(request).front().first, "Content-Type");  // also without a body

  // "&", "=", a space, a slash and non-ASCII text stay inside their value.
  auto refused = dx->cancel_order("10001", "a&b=c d/\xC3\xA9");
  ASSERT_FALSE(refused.has_value());
  // A space becomes %20 and not a plus sign, and é becomes its two UTF-8 bytes, %C3%A9. Left as it
  // is, the "&" would start a new parameter and cut the id short.
  EXPECT_EQ(sim_->last_request("/api/orders/cancel").query,
            "accountId=10001&orderChainId=a%26b%3Dc%20d%2F%C3%A9");
  // The error quotes the URL in its encoded form with the query, so it shows exactly what was
  // requested.
  EXPECT_TRUE(refused.error().message.starts_with(
      "HTTP 404 from " + sim_->url() +
      "/api/orders/cancel?accountId=10001&orderChainId=a%26b%3Dc%20d%2F%C3%A9: "))
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("errorCode"), std::string::npos);
}

TEST_F(DxTradeOpsTest, CloseSendsThePositionKeyAndAFreshRequestId) {
  auto dx = handle();
  auto closed = dx->close_position("PC-10001-AAPL", "AAPL");
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
  SimRequest request = sim_->last_request("/api/positions/close");
  EXPECT_EQ(request.method, "POST");
  // The account sits inside positionKey, not at the top level as in an order. The request id ends
  // in a new UUID where an order has the tracking id.
  EXPECT_EQ(
      with_request_id_masked(request.body, "gwt-uid-[1-9][0-9]{3}-" + kUuidV4),
      R"({"positionKey":{"accountId":"10001","positionCode":"PC-10001-AAPL","symbol":"AAPL"},"requestId":"ID"})");
  EXPECT_NE(closed->find(R"("requestId")"), std::string::npos) << *closed;

  // Without an account the key leaves it out (the platform takes the session's account).
  auto no_account =
      handle({.account_id = std::nullopt, .default_stock_route = std::nullopt, .tracking_id = "trk-1"});
  ASSERT_TRUE(no_account->close_position("PC-10001-SPY", "SPY").has_value());
  // The accountId member is absent here, whereas an order without an account sends it as an empty
  // string.
  EXPECT_EQ(with_request_id_masked(sim_->last_request("/api/positions/close").body,
                                   "gwt-uid-[1-9][0-9]{3}-" + kUuidV4),
            R"({"positionKey":{"positionCode":"PC-10001-SPY","symbol":"SPY"},"requestId":"ID"})");

  // The simulator has no position with this code, so the 404 comes from the lookup and not from a
  // forced failure.
  auto missing = dx->close_position("PC-NONE", "AAPL");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("HTTP 404 from " + sim_->url() + "/api/positions/close: "));
}

TEST_F(DxTradeOpsTest, RequestIdsDifferBetweenRequests) {
  auto dx = handle();
  // Closing an unknown position fails each time but is still recorded, so the ids can be compared
  // without using up a position.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(dx->close_position("PC-NONE", "AAPL").error().kind == Error::Kind::Http);
  auto closes = sim_->requests("/api/positions/close");
  ASSERT_EQ(closes.size(), 3u);
  // The arguments were the same each time, so the request id is the only part that can differ
  // between the bodies.
  EXPECT_NE(closes[0].body, closes[1].body);
  EXPECT_NE(closes[1].body, closes[2].body);
}

TEST_F(DxTradeOpsTest, SearchEncodesTheTextAndReadsBothReplyShapes) {
  auto dx = handle();
  // The accented letters are given as UTF-8 bytes, and each byte is percent-encoded in the query
  // below.
  auto found =
      dx->search_symbol("G\xC3\xA9n\xC3\xA9rale");  // matches the description "Société Générale — ADR"
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  SimRequest request = sim_->last_request("/api/suggest/multiasset");
  EXPECT_EQ(request.method, "GET");
  // instrumentTypes is sent twice, once for each kind, and not as one list.
  EXPECT_EQ(request.query, "text=G%C3%A9n%C3%A9rale&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
  EXPECT_TRUE(request.header_values("Content-Length").empty());
  // The size check is fatal because the next line reads the first element.
  ASSERT_EQ(found->size(), 1u);
  // Comparing the whole record checks that no field is filled from the wrong member of the reply.
  EXPECT_EQ((*found)[0],
            (SymbolSuggest{.tick_size = 0.01,
                           .id = "5006",
                           .symbol = "SCGLY",
                           .description = "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale \xE2\x80\x94 ADR",
                           .type = "STOCK",
                           .exchange = "OTC"}));

  // Kept for later as well: the reply in the other shape must give an equal list.
  auto numeric_id = dx->search_symbol("AAPL");
  ASSERT_TRUE(numeric_id.has_value());
  ASSERT_EQ(numeric_id->size(), 1u);
  EXPECT_EQ((*numeric_id)[0].id, "5001");  // a JSON number becomes its text

  // "&" and a space stay part of the text (the platform refuses a repeated key).
  auto odd = dx->search_symbol("S&P 500");
  ASSERT_TRUE(odd.has_value()) << odd.error().to_string();
  // Unencoded, the "&" would end the text after the S and turn the rest into another parameter.
  EXPECT_EQ(sim_->last_request("/api/suggest/multiasset").query,
            "text=S%26P%20500&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
  ASSERT_EQ(odd->size(), 1u);
  EXPECT_EQ((*odd)[0].symbol, "SPY");

  // Switches the simulator to the second reply shape, with the data itself unchanged.
  sim_->configure({{"faults", {"suggest-array"}}});
  auto array_reply = dx->search_symbol("AAPL");
  ASSERT_TRUE(array_reply.has_value()) << array_reply.error().to_string();
  EXPECT_EQ(*array_reply, *numeric_id);

  sim_->configure({{"fail", {{"suggest/multiasset", 502}}}});
  auto refused = dx->search_symbol("AAPL");
  ASSERT_FALSE(refused.has_value());
  // Only the beginning of the query is compared; the rest of the URL and the reply body follow it.
  EXPECT_TRUE(refused.error().message.starts_with("HTTP 502 from " + sim_->url() +
                                                  "/api/suggest/multiasset?text=AAPL&instrumentTypes=STOCK"))
      << refused.error().message;
}

TEST_F(DxTradeOpsTest, InstrumentInfoReadsTheInstrument) {
  auto dx = handle();
  auto instrument = dx->get_instrument_info("SCGLY");
  ASSERT_TRUE(instrument.has_value()) << instrument.error().to_string();
  SimRequest request = sim_->last_request("/api/instruments/info");
  EXPECT_EQ(request.method, "GET");
  // The caller gives only the symbol. The time zone offset and the dividend switch are the same in
  // both requests of this test.
  EXPECT_EQ(request.query, "symbol=SCGLY&timezoneOffset=-300&withExDividends=true");
  EXPECT_EQ(instrument->id, "5006");
  EXPECT_EQ(instrument->symbol, "SCGLY");
  EXPECT_EQ(instrument->priceIncrement, 0.01);
  EXPECT_EQ(instrument->open, true);

  auto unknown = dx->get_instrument_info("NO PE&x=1");
  ASSERT_FALSE(unknown.has_value());
  // The "&" and "=" in the symbol are encoded, so x=1 does not become a parameter of its own.
  EXPECT_EQ(sim_->last_request("/api/instruments/info").query,
            "symbol=NO%20PE%26x%3D1&timezoneOffset=-300&withExDividends=true");
  EXPECT_TRUE(unknown.error().message.starts_with("HTTP 404 from ")) << unknown.error().message;
}

TEST_F(DxTradeOpsTest, QuoteSubscriptionSendsBothRequestsEvenWhenRefused) {
  auto dx = handle();
  ASSERT_TRUE(dx->subscribe_quotes({"AAPL", "Soci\xC3\xA9t\xC3\xA9"}).has_value());
  auto first = sim_->last_request("/api/instruments/subscribeInstrumentSymbols");
  auto second = sim_->last_request("/api/marketdata");
  EXPECT_EQ(first.method, "PUT");
  EXPECT_EQ(first.body, "{\"instruments\":[\"AAPL\",\"Soci\xC3\xA9t\xC3\xA9\"]}");
  EXPECT_EQ(second.method, "PUT");
  // The same symbols go into both requests, and the list of symbols to remove is sent even when
  // empty.
  EXPECT_EQ(second.body, "{\"symbolsToAdd\":[\"AAPL\",\"Soci\xC3\xA9t\xC3\xA9\"],\"symbolsToRemove\":[]}");
  // The simulator numbers requests as they arrive, so this checks that the instruments request
  // comes before marketdata.
  EXPECT_LT(first.seq, second.seq);

  sim_->reset();
  sim_->configure({{"fail", {{"instruments/subscribeInstrumentSymbols", 500}, {"marketdata", 403}}}});
  test::LogCapture logged;
  // An empty list is not a shortcut: both requests are still sent, with empty arrays.
  EXPECT_TRUE(dx->subscribe_quotes({}).has_value());
  std::string err = logged.stop();
  EXPECT_EQ(sim_->last_request("/api/instruments/subscribeInstrumentSymbols").body, R"({"instruments":[]})");
  EXPECT_EQ(sim_->last_request("/api/instruments/subscribeInstrumentSymbols").status, 500);
  EXPECT_EQ(sim_->last_request("/api/marketdata").body, R"({"symbolsToAdd":[],"symbolsToRemove":[]})");
  // Both statuses are refusals, yet the call above reported success. A caller cannot learn from
  // the result whether the subscription took effect.
  EXPECT_EQ(sim_->last_request("/api/marketdata").status, 403);
  EXPECT_EQ(err, "");  // debug lines only
}

TEST_F(DxTradeOpsTest, HistoryRequestSucceedsWhateverThePlatformSays) {
  auto dx = handle();
  ASSERT_TRUE(dx->request_order_history(1714521600000, -1).has_value());
  SimRequest request = sim_->last_request("/api/orders/historyToOrders");
  EXPECT_EQ(request.method, "POST");
  // Both numbers are passed through unchecked, even the -1. The first is too large for 32 bits, so
  // the parameters must stay wider than that.
  EXPECT_EQ(request.query, "from=1714521600000&to=-1");
  EXPECT_EQ(request.body, "");
  // The POST has an empty body but still announces its length as zero.
  EXPECT_EQ(request.header_values("Content-Length"), std::vector<std::string>{"0"});

  sim_->configure({{"fail", {{"orders/historyToOrders", 404}}}});
  test::LogCapture logged;
  EXPECT_TRUE(dx->request_order_history(1, 2).has_value());
  // With debug lines off, a refused history request leaves no trace in the log or in the result.
  EXPECT_EQ(logged.stop(), "");
  EXPECT_EQ(sim_->last_request("/api/orders/historyToOrders").status, 404);
}

TEST_F(DxTradeOpsTest, ShortLocateRequestsNameTheAccountAndTheOffer) {
  auto dx = handle();
  ASSERT_TRUE(dx->request_short_locate("GME", 100).has_value());
  SimRequest issue = sim_->last_request("/api/shortlocate/issue");
  EXPECT_EQ(issue.method, "POST");
  EXPECT_EQ(issue.query, "accountId=10001&symbol=GME&quantity=100");
  EXPECT_EQ(issue.header_values("Content-Length"), std::vector<std::string>{"0"});

  // Order 7001 holds an open offer in the scripted account.
  ASSERT_TRUE(dx->accept_short_locate("7001").has_value());
  // The parameter is shortLocateOrderId here but locateId in a decline, although both name the
  // same offer. The account is the handle's own.
  EXPECT_EQ(sim_->last_request("/api/shortlocate/accept").query, "accountId=10001&shortLocateOrderId=7001");

  auto declined = dx->decline_short_locate("7001");  // accepted already: refused
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(sim_->last_request("/api/shortlocate/decline").query, "accountId=10001&locateId=7001");
  EXPECT_EQ(declined.error().kind, Error::Kind::Http);
  // The status is read back from the recorded request, so the test relies on the message repeating
  // the status received and not on a particular number.
  EXPECT_EQ(declined.error().message,
            "Short locate decline failed: HTTP status " +
                std::to_string(*sim_->last_request("/api/shortlocate/decline").status) + " returned by " +
                sim_->url() + "/api/shortlocate/decline?accountId=10001&locateId=7001");

  auto refused = dx->accept_short_locate("a b&c");
  ASSERT_FALSE(refused.has_value());
  // The space and the "&" of the offer id are encoded, so the id reaches the platform as one
  // value.
  EXPECT_EQ(sim_->last_request("/api/shortlocate/accept").query,
            "accountId=10001&shortLocateOrderId=a%20b%26c");
  EXPECT_TRUE(refused.error().message.starts_with("Short locate accept failed: HTTP status 404 returned by "))
      << refused.error().message;
  EXPECT_TRUE(refused.error().to_string().starts_with("HTTP error: "));

  auto no_account =
      handle({.account_id = std::nullopt, .default_stock_route = std::nullopt, .tracking_id = "trk-1"});
  auto issue_refused = no_account->request_short_locate("GME", 100);
  // The handle does not stop a request without an account. It sends an empty accountId, and the
  // refusal comes from the platform with status 400.
  EXPECT_EQ(sim_->last_request("/api/shortlocate/issue").query, "accountId=&symbol=GME&quantity=100");
  ASSERT_FALSE(issue_refused.has_value());
  EXPECT_TRUE(
      issue_refused.error().message.starts_with("Short locate issue failed: HTTP status 400 returned by "))
      << issue_refused.error().message;
}

TEST_F(DxTradeOpsTest, AccountSwitchMovesTheSessionAndItsCookies) {
  auto dx = handle();
  ASSERT_TRUE(dx->switch_account("10002").has_value());
  SimRequest request = sim_->last_request("/api/accounts/switch");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.query, "accountId=10002");
  // This POST carries no Content-Length, unlike the short locate and history requests, which send
  // a zero.
  EXPECT_TRUE(request.header_values("Content-Length").empty());
  EXPECT_EQ(request.header_values("X-Atmosphere-tracking-id").size(), 0u);  // the Switch set has none
  EXPECT_EQ(dx->account_id(), "10002");
  // The jar has taken over the cookie that names the new account. Later requests need it as well
  // as the new account id.
  EXPECT_NE(dx->cookie_header().find("DXT_ACCOUNT=10002"), std::string::npos) << dx->cookie_header();

  // The operations now act for the new account and send the switch's cookie.
  ASSERT_TRUE(dx->request_short_locate("MSFT", 5).has_value());
  SimRequest issue = sim_->last_request("/api/shortlocate/issue");
  EXPECT_EQ(issue.query, "accountId=10002&symbol=MSFT&quantity=5");
  auto cookies = issue.header_values("Cookie");
  // The later request must carry the jar's current text as a complete Cookie line, not just the
  // one cookie that changed.
  EXPECT_NE(std::find(cookies.begin(), cookies.end(), dx->cookie_header()), cookies.end());
}

TEST_F(DxTradeOpsTest, RefusedAccountSwitchStillChangesTheAccount) {
  auto dx = handle();
  // Makes the simulator answer the switch with a 403.
  sim_->configure({{"faults", {"switch-403"}}});
  test::LogCapture logged;
  auto switched = dx->switch_account("20001");
  std::string err = logged.stop();
  // The refusal is reported as success and the handle moves to account 20001 all the same. The log
  // line is the only sign of it, and it appears even with debug lines off.
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(dx->account_id(), "20001");
  EXPECT_EQ(
      err,
      R"([auth] switch_account got 403 for account 20001: {"errorCode": "FORBIDDEN", "description": "Account switching is not permitted for this user"})"
      "\n");
}

TEST_F(DxTradeOpsTest, BrokerNameAndContractDefaults) {
  auto dx = handle();
  EXPECT_EQ(dx->broker_name(), "dxtrade");
  auto positions = dx->get_positions();
  ASSERT_TRUE(positions.has_value());
  // The handle answers with an empty list and not with an error, so callers can loop over the
  // result without a special case.
  EXPECT_TRUE(positions->empty());
  auto orders = dx->get_orders();
  ASSERT_TRUE(orders.has_value());
  EXPECT_TRUE(orders->empty());
}

TEST_F(DxTradeOpsTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  auto parts = test::log_in_to_sim(*sim_);
  // The login has already happened with the plain address, so just the handle sees the two extra
  // slashes.
  parts.base_url += "//";
  auto dx = DxTradeHandle::create(std::move(parts));
  EXPECT_EQ(dx->base_url(), sim_->url());
  ASSERT_TRUE(dx->request_order_history(1, 2).has_value());
  SimRequest request = sim_->last_request("/api/orders/historyToOrders");
  // Had the slashes been kept, the target would start with several of them instead of /api.
  EXPECT_EQ(request.target, "/api/orders/historyToOrders?from=1&to=2");
  EXPECT_EQ(request.header_values("Origin"), std::vector<std::string>{sim_->url()});
  // Referer ends in exactly one slash, which is added to the trimmed base, while Origin has none.
  EXPECT_EQ(request.header_values("Referer"), std::vector<std::string>{sim_->url() + "/"});
}

}  // namespace
}  // namespace tollvane::dxtrade
