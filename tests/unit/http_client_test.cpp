/*
 * Runs the HTTP client against scripted servers on the loopback interface and checks both what
 * goes out on the wire and what the caller gets back. A test starts a server, sends requests built
 * with `get` or by hand, then compares the outcome with the requests the server recorded. A
 * transport failure leaves the outcome without a value, an error status is still a response, and a
 * body that breaks off is a response with `body_error` set; `library_result` turns the first two
 * into library errors. Tests that depend on environment variables set them before the client or
 * its limits are created.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "closed_port.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/browser_identity.hpp"
#include "http_test_server.hpp"
#include "loopback_server.hpp"
#include "scoped_env.hpp"
#include "test_ca.hpp"
#include "text/peer_text.hpp"

namespace tollvane::net {
namespace {

using test::http_answer;
using test::HttpTestServer;
using test::RecordedRequest;
using test::Reply;

// Passes no limits of its own, unlike `client_with` further down. The header order test expects
// this same user agent on the wire.
std::shared_ptr<HttpClient> make_client() {
  auto client = HttpClient::create(std::string(dxtrade::kChromeUserAgent));
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Sets nothing but the URL. The method keeps its default, which goes out as GET, and callers
// change the method, headers or body afterwards.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// Returns whole lines in the order received, so a test sees duplicates and empty values too. The
// colon must follow the name directly: "Accept" does not match "Accept-Language: en-US". The size
// check comes first so that `line[name.size()]` stays inside the line. The comparison is
// case-sensitive.
std::vector<std::string> lines_named(const RecordedRequest& request, std::string_view name) {
  std::vector<std::string> found;
  for (const auto& line : request.lines) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
      found.push_back(line);
    }
  }
  return found;
}

// The same JSON text compressed by gzip -9n, zlib (deflate), brotli -q 11 and zstd -19.
struct EncodedBody {
  // Serves as the request path, as the Content-Encoding value and as part of the expected text.
  std::string_view coding;
  std::string_view bytes;
};
// The length is passed explicitly because the data contains zero bytes. Built from the literal
// alone, the view would end at the first zero and hold 3 bytes instead of 73. The same holds for
// the three tables below, so a changed table needs its length changed too.
constexpr std::string_view kGzip(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\xce\x4f\xc9\xcc\x4b\x57\xb2\x52\x4a\xaf\xca\x2c\x50"
    "\xd2"
    "\x51\xca\xcb\x2f\x49\x05\xf2\x52\xcb\x52\x8b\x2a\x15\x12\x53\x80\x54\x49\x66\x71\x6a\x8a\x02\x44\x9d\x42"
    "\x66"
    "\xb1\x42\x4a\x2a\x90\x9d\x9a\xa2\x54\x0b\x00\x27\x39\xeb\x1e\x3d\x00\x00\x00",
    73);
constexpr std::string_view kDeflate(
    "\x78\xda\xab\x56\x4a\xce\x4f\xc9\xcc\x4b\x57\xb2\x52\x4a\x49\x4d\xcb\x49\x2c\x49\x55\xd2\x51\xca\xcb\x07"
    "\x52"
    "\x56\x4a\xa9\x65\xa9\x45\x95\x0a\x89\x29\x40\xaa\x24\xb3\x38\x35\x45\x01\xa2\x54\x21\xb3\x58\x21\x25\x15"
    "\xc8"
    "\x4e\x4d\x51\xaa\x05\x00\xd0\x2d\x16\x96",
    64);
constexpr std::string_view kBrotli(
    "\x1b\x3a\x00\xc8\x8c\xd4\x62\xcd\x19\xee\x8c\x50\xe9\x50\x9b\x4b\xf5\xb9\x1c\xf5\x45\x56\x14\xc6\xda\x52"
    "\x87"
    "\xa5\x0f\x1c\x72\xc2\x07\xb3\xac\xb8\x05\x6c\xd5\xe6\x53\x25\xdc\xfb\xc9\xf5\x99\x06\x71\x89\xd9\x57\x20"
    "\x96"
    "\x6d\x16\x44\x90\x4b\x95\x01",
    61);
constexpr std::string_view kZstd(
    "\x28\xb5\x2f\xfd\x24\x3d\xb5\x01\x00\x72\x43\x0b\x10\xc0\xeb\xa0\x21\xda\x8a\x21\xc4\x65\x59\xbd\x91\x9b"
    "\xfc"
    "\xcb\x0c\xad\xbe\x73\xdc\x77\xf0\xce\x3f\x88\xcc\x93\xc5\x29\xf3\xf4\x86\x1e\x65\x29\xa8\xd1\x59\x0d\x25"
    "\x05"
    "\x9d\xa3\x2c\x01\x00\x5a\x83\x2a\x03\x24\x3a\x21\x3b",
    67);

TEST(HttpClient, DecodesEveryAdvertisedContentCoding) {
  const EncodedBody bodies[] = {{"gzip", kGzip}, {"deflate", kDeflate}, {"br", kBrotli}, {"zstd", kZstd}};
  // The handler reads `bodies` by reference, so the array is declared before the server and
  // outlives it.
  HttpTestServer server([&](const RecordedRequest& request) {
    for (const auto& body : bodies) {
      // Compared without building "/" + coding, which GCC 12 in Release misreports (-Wrestrict).
      if (request.target.starts_with('/') && request.target.substr(1) == body.coding) {
        return Reply{http_answer(200, "OK", {{"Content-Encoding", std::string(body.coding)}}, body.bytes)};
      }
    }
    return Reply{http_answer(404, "Not Found", {}, "")};
  });
  auto client = make_client();
  for (const auto& body : bodies) {
    auto request = get(server.url("/" + std::string(body.coding)));
    // As the session header sets do, advertise the codings explicitly too.
    request.headers = {{"Accept-Encoding", "gzip, deflate, br, zstd"}};
    auto outcome = client->send(request);
    ASSERT_TRUE(outcome.has_value()) << body.coding << ": " << outcome.error().description;
    EXPECT_EQ(outcome->status, 200);
    // Each text names its own coding, so the "br" reply must decode to a body with "coding":"br".
    // A reply decoded from the wrong table would not match.
    EXPECT_EQ(outcome->body, R"({"coding":")" + std::string(body.coding) +
                                 R"(","note":"every advertised coding is decoded"})");
    EXPECT_FALSE(outcome->body_error.has_value());
  }
  // Exactly one line may arrive: the client must not add an Accept-Encoding of its own beside the
  // one the caller gave.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(lines_named(request, "Accept-Encoding"),
              std::vector<std::string>{"Accept-Encoding: gzip, deflate, br, zstd"});
  }
}

TEST(HttpClient, SendsTheSessionHeaderSetInOrderAfterItsOwnLines) {
  HttpTestServer server([](const RecordedRequest&) { return Reply{http_answer(200, "OK", {}, "{}")}; });
  auto client = make_client();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/api/orders/single");
  request.headers = dxtrade::session_headers(dxtrade::SessionIdentity{base, "", "tid"}, "JSESSIONID=abc");
  request.body = "{\"a\":1}";
  auto outcome = client->send(request);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().description;

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The list is compared as a whole, so an added, missing or reordered line fails the test. The
  // request line, Host and User-Agent come first, then the caller's headers as given, and
  // Content-Length last; 7 is the length of {"a":1}.
  std::vector<std::string> expected = {
      "POST /api/orders/single HTTP/1.1",
      "Host: 127.0.0.1:" + std::to_string(server.port()),
      "User-Agent: " + std::string(dxtrade::kChromeUserAgent),
      "Content-Type: application/json; charset=UTF-8",
      "Accept: */*",
      "Accept-Language: en-US,en;q=0.9",
      "Accept-Encoding: gzip, deflate, br, zstd",
      "X-Requested-With: XMLHttpRequest",
      "X-CSRF-Token:",  // an empty value still sends the line
      "X-Atmosphere-tracking-id: tid",
      "Sec-CH-UA: \"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"",
      "Sec-CH-UA-Mobile: ?0",
      "Sec-CH-UA-Platform: \"Linux\"",
      "Sec-Fetch-Dest: empty",
      "Sec-Fetch-Mode: cors",
      "Sec-Fetch-Site: same-origin",
      "Origin: " + base,
      "Referer: " + base + "/",
      "Cookie: JSESSIONID=abc",
      "Content-Length: 7",
  };
  EXPECT_EQ(requests[0].lines, expected);
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
  // The expected list uses the same constant and would not notice a change to it, so its length is
  // checked separately.
  EXPECT_EQ(dxtrade::kChromeUserAgent.size(), 101u);
}

TEST(HttpClient, AddsAcceptOnlyWhenTheRequestHasNone) {
  HttpTestServer server([](const RecordedRequest&) { return Reply{http_answer(200, "OK", {}, "")}; });
  auto client = make_client();
  auto request = get(server.url("/settings"));
  request.method = "PUT";
  request.headers = dxtrade::settings_headers("t", "");
  request.body = "{}";
  ASSERT_TRUE(client->send(request).has_value());
  auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.lines.at(0), "PUT /settings HTTP/1.1");
  // One line exactly, so a default Accept is not sent in addition to one already in the headers.
  EXPECT_EQ(lines_named(recorded, "Accept"), std::vector<std::string>{"Accept: */*"});
  EXPECT_EQ(lines_named(recorded, "Cookie"), std::vector<std::string>{"Cookie:"});
}

TEST(HttpClient, DistinguishesNoBodyFromAnEmptyBody) {
  HttpTestServer server([](const RecordedRequest&) { return Reply{http_answer(200, "OK", {}, "")}; });
  auto client = make_client();
  HttpRequest without = get(server.url("/switch"));
  without.method = "POST";
  // Copied from the first request, so the two differ in nothing but the body: unset in one, set to
  // an empty string in the other.
  HttpRequest empty = without;
  empty.body = "";
  ASSERT_TRUE(client->send(without).has_value());
  ASSERT_TRUE(client->send(empty).has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].lines.at(0), "POST /switch HTTP/1.1");
  // An unset body sends no Content-Length at all, whereas the empty one below sends
  // "Content-Length: 0".
  EXPECT_TRUE(lines_named(requests[0], "Content-Length").empty());
  EXPECT_TRUE(lines_named(requests[0], "Content-Type").empty());
  EXPECT_EQ(requests[1].lines.at(0), "POST /switch HTTP/1.1");
  EXPECT_EQ(lines_named(requests[1], "Content-Length"), std::vector<std::string>{"Content-Length: 0"});
  // No form content type is invented for a body the caller did not label.
  EXPECT_TRUE(lines_named(requests[1], "Content-Type").empty());
}

TEST(HttpClient, PooledConnectionForgetsThePreviousMethodAndBody) {
  HttpTestServer server([](const RecordedRequest&) { return Reply{http_answer(200, "OK", {}, "")}; });
  auto client = make_client();
  HttpRequest put = get(server.url("/a"));
  put.method = "PUT";
  put.body = "{}";
  HttpRequest remove = get(server.url("/b"));
  remove.method = "DELETE";
  // Each GET follows a request with another method, so a PUT or DELETE left over on the reused
  // handle would show in its request line, and leftover body settings in a Content-Length.
  ASSERT_TRUE(client->send(put).has_value());
  ASSERT_TRUE(client->send(get(server.url("/c"))).has_value());
  ASSERT_TRUE(client->send(remove).has_value());
  ASSERT_TRUE(client->send(get(server.url("/d"))).has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].lines.at(0), "PUT /a HTTP/1.1");
  EXPECT_EQ(requests[1].lines.at(0), "GET /c HTTP/1.1");
  EXPECT_TRUE(lines_named(requests[1], "Content-Length").empty());
  EXPECT_EQ(requests[2].lines.at(0), "DELETE /b HTTP/1.1");
  EXPECT_EQ(requests[3].lines.at(0), "GET /d HTTP/1.1");
  // A single connection proves that the requests really shared a pooled handle. With four fresh
  // connections the checks above would prove nothing about leftovers.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, LargeBodyGoesOutWithoutWaitingFor100Continue) {
  HttpTestServer server([](const RecordedRequest&) { return Reply{http_answer(200, "OK", {}, "done")}; });
  auto client = make_client();
  HttpRequest request = get(server.url("/big"));
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
  // The size is above 1 MiB (1,048,576 bytes), where libcurl by default adds "Expect:
  // 100-continue" and waits for the server before it sends the body. A smaller body would pass
  // even if that default were left on.
  request.body = std::string(1'100'000, 'x');
  auto outcome = client->send(request);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
  EXPECT_EQ(outcome->body, "done");
  auto recorded = server.requests().at(0);
  EXPECT_TRUE(lines_named(recorded, "Expect").empty());
  EXPECT_EQ(recorded.body.size(), 1'100'000u);
}

TEST(HttpClient, StatusFailureCarriesTheResponseAndConvertsToTheLibraryText) {
  HttpTestServer server([](const RecordedRequest&) {
    return Reply{http_answer(401, "Unauthorized", {{"Set-Cookie", "A=1"}}, "denied")};
  });
  auto client = make_client();
  const std::string url = server.url("/api/auth/login");
  auto outcome = client->send(get(url));
  // A 401 is a complete answer, so the outcome has a value; `is_failure` still reports it as a
  // failure. Callers that test `has_value()` alone would miss it.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->is_status_failure());
  EXPECT_TRUE(is_failure(outcome));
  EXPECT_EQ(outcome->status, 401);
  // The server sent "Set-Cookie" and the lookup uses lower case, so names are matched without
  // regard to case.
  EXPECT_EQ(outcome->header_values("set-cookie"), std::vector<std::string>{"A=1"});
  EXPECT_EQ(failure_description(outcome), "HTTP status 401 returned by " + url);

  auto converted = library_result(outcome);
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().to_string(), "HTTP error: HTTP 401 from " + url + ": denied");
  // The wrapped form builds on the short description, which leaves out the body; `library_result`
  // above quotes the body "denied".
  EXPECT_EQ(wrapped_error("Short locate issue failed: ", outcome).to_string(),
            "HTTP error: Short locate issue failed: HTTP status 401 returned by " + url);
}

TEST(HttpClient, BodyThatBreaksOffIsUnreadableNotATransportFailure) {
  HttpTestServer server([](const RecordedRequest& request) {
    int status = request.target == "/500" ? 500 : 200;
    // The head promises 100 bytes but 10 follow, so 90 are missing when the connection ends. That
    // is the number quoted in the last check of this test.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 100\r\n\r\n0123456789";
    return Reply{head, true};
  });
  auto client = make_client();

  const std::string failed_url = server.url("/500");
  auto failed = client->send(get(failed_url));
  ASSERT_TRUE(failed.has_value()) << failed.error().description;
  EXPECT_TRUE(failed->body_error.has_value());
  // The error status takes precedence over the broken body. The error still names status and URL,
  // and the text after the last ": " stays empty because the body could not be read.
  EXPECT_EQ(library_result(failed).error().to_string(), "HTTP error: HTTP 500 from " + failed_url + ": ");

  auto succeeded = client->send(get(server.url("/200")));
  ASSERT_TRUE(succeeded.has_value());
  // With status 200 the broken body does not make `library_result` fail. It surfaces when the
  // caller asks for `text()`, as an Io error, so code that reads `body` directly has to look at
  // `body_error` itself.
  ASSERT_TRUE(library_result(succeeded).has_value());
  auto text = succeeded->text();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, Error::Kind::Io);
  EXPECT_EQ(text.error().to_string(), "IO error: transfer closed with 90 bytes remaining to read");
}

TEST(HttpClient, ConnectionFailureIsATransportFailureWithCurlsText) {
  auto client = make_client();
  const int port = test::closed_loopback_port();
  auto outcome = client->send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(outcome.has_value());
  const std::string& text = outcome.error().description;
  // The elapsed milliseconds differ from run to run, so the text is checked by its start and its
  // end.
  EXPECT_TRUE(text.starts_with("Failed to connect to 127.0.0.1 port " + std::to_string(port) + " after "))
      << text;
  EXPECT_TRUE(text.ends_with(" ms: Couldn't connect to server")) << text;
  auto converted = library_result(outcome);
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().to_string(), "HTTP error: " + text);
  EXPECT_EQ(failure_description(outcome), text);
}

TEST(HttpClient, RefusesUnusableUrlsAndSchemes) {
  auto client = make_client();
  // libcurl can read local files through this scheme, so the client has to refuse it. The message
  // must name the scheme.
  auto no_scheme = client->send(get("file:///etc/passwd"));
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_NE(no_scheme.error().description.find("file"), std::string::npos) << no_scheme.error().description;
  // The bracket of the IPv6 address is never closed. The wording of the refusal is left open; it
  // just must not be empty.
  auto malformed = client->send(get("http://[::1/"));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_FALSE(malformed.error().description.empty());
}

TEST(HttpClient, RefusesAHeaderValueThatWouldSplitTheRequestWithoutShowingIt) {
  HttpTestServer server([](const RecordedRequest&) { return Reply{http_answer(200, "OK", {}, "")}; });
  auto client = make_client();
  auto request = get(server.url("/"));
  // A line break inside the value would end this header and make "X-Injected: 1" a header of its
  // own.
  request.headers = {{"X-CSRF-Token", "secret-token\r\nX-Injected: 1"}};
  auto outcome = client->send(request);
  ASSERT_FALSE(outcome.has_value());
  // The text names the header but leaves out its value, which could otherwise end up in a log. The
  // empty request list below shows that the refusal came before anything was sent.
  EXPECT_EQ(outcome.error().description, "invalid value for HTTP header X-CSRF-Token");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, KeepsSetCookieLinesInOrderWhateverTheirCase) {
  HttpTestServer server([](const RecordedRequest&) {
    return Reply{
        http_answer(200, "OK", {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"SET-COOKIE", "c=3"}}, "")};
  });
  auto client = make_client();
  auto outcome = client->send(get(server.url("/")));
  ASSERT_TRUE(outcome.has_value());
  // Each line stays a separate value in order of arrival. Joining them with commas would be
  // ambiguous, since cookie attributes such as Expires contain commas.
  EXPECT_EQ(outcome->header_values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
}

TEST(HttpClient, OwnCookieStoreSendsItsLineBeforeTheExplicitOne) {
  HttpTestServer server([](const RecordedRequest& request) {
    if (request.target == "/login") {
      // The second cookie has no Path. Its default is taken from the request path, and for
      // "/login" that is "/", so it is sent to "/order" as well.
      return Reply{http_answer(200, "OK",
                               {{"Set-Cookie", "JSESSIONID=abc; Path=/"}, {"Set-Cookie", "DXTFID=def"}}, "")};
    }
    if (request.target == "/order")
      return Reply{http_answer(200, "OK", {{"Set-Cookie", "LATE=1; Path=/"}}, "")};
    return Reply{http_answer(200, "OK", {}, "")};
  });
  auto client = make_client();
  ASSERT_TRUE(client->send(get(server.url("/login"))).has_value());
  auto order = get(server.url("/order"));
  order.headers = {{"Cookie", "jar=1"}};
  ASSERT_TRUE(client->send(order).has_value());
  auto next = get(server.url("/next"));
  next.headers = {{"Cookie", "jar=1"}};
  ASSERT_TRUE(client->send(next).has_value());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Nothing is stored yet and the caller set no Cookie header, so no line goes out.
  EXPECT_TRUE(lines_named(requests[0], "Cookie").empty());
  auto cookies = lines_named(requests[1], "Cookie");
  // The stored cookies share one line and the caller's header follows on its own; the two are not
  // merged. Code that passes its own Cookie header must expect the server to see both.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_NE(cookies[0].find("JSESSIONID=abc"), std::string::npos) << cookies[0];
  EXPECT_NE(cookies[0].find("DXTFID=def"), std::string::npos) << cookies[0];
  EXPECT_EQ(cookies[1], "Cookie: jar=1");
  // Cookies set by an operation's response reach the client's store as well.
  auto later = lines_named(requests[2], "Cookie");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_NE(later[0].find("LATE=1"), std::string::npos) << later[0];
}

TEST(HttpClient, FollowsAtMostFiveRedirects) {
  HttpTestServer server([](const RecordedRequest& request) {
    if (request.target.starts_with("/redirect/")) {
      // "/redirect/" has 10 characters, so the rest of the path is the number of hops left.
      // "/redirect/3" leads through 2, 1 and 0 to "/final", which makes four redirects and stays
      // within the limit.
      int left = std::stoi(request.target.substr(10));
      std::string next = left == 0 ? "/final" : "/redirect/" + std::to_string(left - 1);
      return Reply{http_answer(302, "Found", {{"Location", next}, {"X-Hop", "redirect"}}, "")};
    }
    return Reply{http_answer(200, "OK", {{"X-Hop", "final"}}, "final")};
  });
  auto client = make_client();
  auto followed = client->send(get(server.url("/redirect/3")));
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "final");
  EXPECT_EQ(followed->url, server.url("/final"));
  // The redirects carry an X-Hop header too. A single value shows that the headers of earlier hops
  // are dropped and those of the last response kept.
  EXPECT_EQ(followed->header_values("X-Hop"), std::vector<std::string>{"final"});

  auto too_many = client->send(get(server.url("/redirect/5")));  // six redirects
  ASSERT_FALSE(too_many.has_value());
  EXPECT_NE(too_many.error().description.find("redirect"), std::string::npos) << too_many.error().description;
}

TEST(HttpClient, ReusesTheConnectionForSequentialRequests) {
  HttpTestServer server([](const RecordedRequest&) { return Reply{http_answer(200, "OK", {}, "x")}; });
  auto client = make_client();
  for (int i = 0; i < 5; ++i) {
    const std::string path = std::string("/").append(std::to_string(i));  // appended: as above
    ASSERT_TRUE(client->send(get(server.url(path))).has_value());
  }
  // Five requests sent one after another share one connection, because each finishes before the
  // next begins.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(HttpClient, ServesSeveralThreadsAtOnce) {
  HttpTestServer server(
      [](const RecordedRequest& request) { return Reply{http_answer(200, "OK", {}, request.target)}; });
  auto client = make_client();
  std::vector<std::thread> threads;
  // Each thread writes to its own slot, so the counters need no lock, and they are read after the
  // joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; everything else
    // is shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto outcome = client->send(get(server.url(path)));
        // The server echoes the path, so a reply delivered to the wrong thread counts as an error
        // just like a failed request.
        if (!outcome || outcome->body != path) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_LE(server.connections(), 4);  // each pooled handle keeps its connection
}

// GoogleTest builds a new fixture for each test, so every test gets its own CA object.
class HttpClientTls : public testing::Test {
 protected:
  test::TestCa ca;
};

TEST_F(HttpClientTls, TrustsTheCaNamedBySslCertFile) {
  HttpTestServer server([](const RecordedRequest&) { return Reply{http_answer(200, "OK", {}, "secure")}; },
                        ca.issue_server_cert({"localhost"}, {"127.0.0.1"}));
  test::ScopedEnv cert_file("SSL_CERT_FILE", ca.ca_file());
  auto client = make_client();
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    auto outcome = client->send(get(server.url("/", host)));
    ASSERT_TRUE(outcome.has_value()) << host << ": " << outcome.error().description;
    EXPECT_EQ(outcome->body, "secure");
  }
}

// A server that reads the request head and hangs up makes the upload hit a closed
// connection; that must be a failure of the request, never SIGPIPE for the process.
TEST_F(HttpClientTls, UploadToAServerThatHangsUpFailsWithoutKillingTheProcess) {
  auto identity = ca.issue_server_cert({"localhost"}, {"127.0.0.1"});
  test::ScopedEnv cert_file("SSL_CERT_FILE", ca.ca_file());
  // Plain sockets and TLS write the body along different paths, and SIGPIPE has to be kept away on
  // both.
  for (bool tls : {false, true}) {
    test::LoopbackServer server(
        [](test::ServerConnection& connection) {
          connection.read_until("\r\n\r\n");
          connection.close();
        },
        tls ? std::optional(identity) : std::nullopt);
    auto client = make_client();
    HttpRequest request;
    request.method = "POST";
    request.url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + "/";
    request.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
    // 8 MiB is far more than socket buffers usually hold, so the client is still writing when the
    // server closes.
    request.body = std::string(8 * 1024 * 1024, 'x');
    auto outcome = client->send(request);
    EXPECT_FALSE(outcome.has_value()) << (tls ? "https" : "http");
  }
}

TEST_F(HttpClientTls, RefusesAServerOutsideTheTrustedRoots) {
  HttpTestServer server([](const RecordedRequest&) { return Reply{http_answer(200, "OK", {}, "secure")}; },
                        ca.issue_server_cert({"localhost"}, {"127.0.0.1"}));
  // With both variables unset, nothing points the client to the test CA, so the certificate chain
  // ends at an unknown root.
  test::ScopedEnv cert_file("SSL_CERT_FILE", std::nullopt);
  test::ScopedEnv cert_dir("SSL_CERT_DIR", std::nullopt);
  auto client = make_client();
  auto outcome = client->send(get(server.url("/")));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().description.find("certificate"), std::string::npos)
      << outcome.error().description;
}

TEST_F(HttpClientTls, RefusesACertificateForAnotherHost) {
  // The CA is trusted here, so the host name is the one thing wrong: the certificate is for
  // other.example while the URL says localhost.
  HttpTestServer server([](const RecordedRequest&) { return Reply{http_answer(200, "OK", {}, "secure")}; },
                        ca.issue_server_cert({"other.example"}, {}));
  test::ScopedEnv cert_file("SSL_CERT_FILE", ca.ca_file());
  auto client = make_client();
  auto outcome = client->send(get(server.url("/", "localhost")));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().description.find("localhost"), std::string::npos) << outcome.error().description;
}

}  // namespace
}  // namespace tollvane::net

namespace tollvane::net {
namespace {

std::shared_ptr<HttpClient> client_with(HttpLimits limits) {
  auto client = HttpClient::create(std::string(dxtrade::kChromeUserAgent), limits);
  EXPECT_TRUE(client.has_value());
  return *client;
}

// A peer per case, scripted byte by byte; every case ends by one of the client's bounds.
TEST(HttpClientLimits, EachBoundEndsTheRequestAndIsNamed) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    test::LoopbackServer::Handler peer;
    std::string expected;  // the description; "{url}" stands for the request's URL without its query
    bool after_headers;    // the failure is a body error of a response, not a transport failure
  };
  // Small values keep the test short, and each peer is written to hit one bound while staying
  // clear of the others.
  const HttpLimits limits{.stall = 300ms, .total = 900ms, .max_body_bytes = 1000, .max_header_bytes = 600};
  const std::vector<Case> cases = {
      {"silent after accept",
       [](test::ServerConnection& peer) {
         peer.read_until("\r\n\r\n");
         // Holds the connection open well past the 300 ms stall bound. If the peer closed it, the
         // request would end with a different error.
         peer.wait_for_close(5000);
       },
       "GET {url} stalled: no data for 300 ms", false},
      {"trickled body",
       [](test::ServerConnection& peer) {
         peer.read_until("\r\n\r\n");
         peer.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         // A byte every 50 ms never reaches the 300 ms stall bound, and about 18 bytes in 900 ms
         // stay far below the size limit, so the total time ends the request. All 100 writes would
         // take 5 s; the loop stops early once a write fails because the client has gone.
         for (int i = 0; i < 100 && peer.write("x"); ++i) std::this_thread::sleep_for(50ms);
       },
       "GET {url} took longer than 900 ms", true},
      {"oversized body",
       [](test::ServerConnection& peer) {
         peer.read_until("\r\n\r\n");
         // The announced length matches what is sent, so the size limit is the sole reason to
         // fail.
         peer.write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
         peer.wait_for_close(5000);
       },
       "GET {url} sent a response body over the 1000 bytes limit", true},
      {"oversized headers",
       [](test::ServerConnection& peer) {
         peer.read_until("\r\n\r\n");
         std::string head = "HTTP/1.1 200 OK\r\n";
         // Fifty lines of 24 or 25 bytes come to 1,240 bytes, about twice the limit of 600.
         for (int i = 0; i < 50; ++i) head += "X-Filler-" + std::to_string(i) + ": 0123456789\r\n";
         peer.write(head + "Content-Length: 0\r\n\r\n");
         peer.wait_for_close(5000);
       },
       "GET {url} sent response headers over the 600 bytes limit", false},
  };
  for (const Case& c : cases) {
    test::LoopbackServer server(c.peer);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/page";
    auto client = client_with(limits);
    // The query may carry secrets: the error names the request without it.
    auto outcome = client->send(get(url + "?token=hidden"));
    std::string expected = c.expected;
    // 5 is the length of "{url}". The port is known once the server runs, so the URL is filled in
    // here.
    expected.replace(expected.find("{url}"), 5, url);
    // Once the headers are in, the caller gets a response and finds the failure in `body_error` or
    // through `text()`. Before that, the send itself fails.
    if (c.after_headers) {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().description;
      ASSERT_TRUE(outcome->body_error.has_value()) << c.name;
      EXPECT_EQ(outcome->text().error().to_string(), "IO error: " + expected) << c.name;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error().description, expected) << c.name;
    }
  }
}

TEST(HttpClientLimits, ShortenedOnlyThroughTheTestVariables) {
  using namespace std::chrono_literals;
  {
    // 1500 ms is below the 30 s default and is taken, while the total of 999,999,999 ms is above
    // 60 s and leaves the default in place. The block ends the scope of both variables before the
    // next part sets its own.
    test::ScopedEnv stall("TOLLVANE_TEST_HTTP_STALL_MS", "1500");
    test::ScopedEnv total("TOLLVANE_TEST_HTTP_TOTAL_MS", "999999999");  // never longer than the default
    HttpLimits limits = default_http_limits();
    EXPECT_EQ(limits.stall, 1500ms);
    EXPECT_EQ(limits.total, 60s);
  }
  // A value that is not a number is ignored and the default stays.
  test::ScopedEnv stall("TOLLVANE_TEST_HTTP_STALL_MS", "junk");
  test::ScopedEnv total("TOLLVANE_TEST_HTTP_TOTAL_MS", std::nullopt);
  HttpLimits limits = default_http_limits();
  EXPECT_EQ(limits.stall, 30s);
  EXPECT_EQ(limits.total, 60s);
  EXPECT_EQ(limits.max_body_bytes, std::size_t{32} << 20);
}

TEST(HttpClient, QuotedErrorBodyIsASafeExcerpt) {
  const std::string secret = "SESSION-0123456789abcdef";
  // Must happen before the error text is built, since registered values are replaced by *** in
  // quoted text.
  text::remember_issued_secret(secret);
  HttpTestServer server([&secret](const RecordedRequest& request) {
    std::string body = request.target == "/long" ? std::string(2000, 'y')
                                                 : "echo " + secret + " \x1b]0;title\x07\x1b[2J end";
    return Reply{http_answer(401, "Unauthorized", {}, body)};
  });
  auto client = make_client();
  const std::string url = server.url("/echo");
  // Control characters are written out as visible escapes, so a quoted body cannot change the
  // title of a terminal or clear its screen.
  EXPECT_EQ(library_result(client->send(get(url))).error().to_string(),
            "HTTP error: HTTP 401 from " + url + ": echo *** \\x1b]0;title\\x07\\x1b[2J end");
  const std::string long_url = server.url("/long");
  // Of 2000 characters the first 500 are kept, followed by an ellipsis and the full size in bytes.
  EXPECT_EQ(library_result(client->send(get(long_url))).error().to_string(),
            "HTTP error: HTTP 401 from " + long_url + ": " + std::string(500, 'y') + "… (2000 bytes)");
}

}  // namespace
}  // namespace tollvane::net

namespace tollvane::net {
namespace {

// A stop cuts a request to a silent peer short long before its stall bound, and refuses the
// next one unsent; an at-most-once request (an order) is let run to its answer.
TEST(HttpClientStop, CutsOffAndRefusesEverythingButAnOrderInFlight) {
  using namespace std::chrono_literals;
  test::LoopbackServer server([](test::ServerConnection& peer) {
    const std::string head = peer.read_until("\r\n\r\n").value_or("");
    if (head.find("/order") != std::string::npos) {
      // The stop comes at 300 ms and the answer at 1500 ms, so the order stays open for over a
      // second after the stop.
      std::this_thread::sleep_for(1500ms);  // answers after the stop was requested
      peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    peer.wait_for_close(60'000);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::stop_source stop;
  // The bounds are far longer than the test runs, so the silent request can end early through
  // nothing but the stop. The token belongs to the client and covers every request sent with it.
  auto created = HttpClient::create("test", HttpLimits{.stall = 60s, .total = 120s}, stop.get_token());
  ASSERT_TRUE(created.has_value());
  std::shared_ptr<HttpClient> client = *created;

  std::thread stopper([&stop] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  HttpRequest order = get(base + "/order");
  order.method = "POST";
  order.body = "{}";
  order.at_most_once = true;
  // Written by the order thread and read after its join, so no lock is needed.
  std::optional<HttpOutcome> placed;
  // Runs on its own thread because the silent request below blocks this one, and both should be
  // under way when the stop comes.
  std::thread order_thread([&] { placed = client->send(order); });
  auto silent = client->send(get(base + "/silent?token=hidden"));
  stopper.join();
  order_thread.join();

  ASSERT_FALSE(silent.has_value());
  // "cut off" means the request may have reached the server, while "not sent" below means it did
  // not. The query is left out of the text.
  EXPECT_EQ(silent.error().description, "GET " + base + "/silent cut off: stopping");
  ASSERT_TRUE(placed.has_value());
  ASSERT_TRUE(placed->has_value()) << placed->error().description;
  EXPECT_EQ((*placed)->body, "ok");

  // Counted before the late request; an unchanged number afterwards shows that it was refused
  // without opening a connection.
  const int connections_before = server.connections_accepted();
  auto later = client->send(get(base + "/later"));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().description, "GET " + base + "/later not sent: stopping");
  EXPECT_EQ(server.connections_accepted(), connections_before);
}

}  // namespace
}  // namespace tollvane::net
