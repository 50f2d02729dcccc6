/*
 * Checks how session state gets from server responses into later requests. Set-Cookie headers are
 * merged into a cookie jar, a token is cut out of the page text, and both end up in ordered header
 * lists whose last line is the cookie. The account switch runs against a scripted transport, which
 * shows the request it sends and what each outcome does to the jar. The last test uses two threads
 * to prove that building headers waits for a switch that holds the jar's lock.
 */
#include "dxtrade/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "log_capture.hpp"

namespace tollvane::dxtrade {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Headers are a list and not a map, because repeated Set-Cookie lines and their order affect the
// result of a merge.
net::HttpResponse response_with_cookies(const std::vector<std::pair<std::string, std::string>>& headers,
                                        long status = 200, std::string body = {}) {
  net::HttpResponse response;
  response.status = status;
  response.url = "https://trade.example.com/api/accounts/switch?accountId=A";
  response.headers = headers;
  response.body = std::move(body);
  return response;
}

// Each case starts with an empty jar and delivers its strings as separate Set-Cookie headers of a
// single response.
TEST(CookieJar, MergesSetCookieHeadersByTheSessionRules) {
  struct Case {
    const char* name;
    std::vector<std::string> set_cookies;
    std::map<std::string, std::string> expected;
  };
  // The text before the first semicolon is the pair; the rest is dropped. So "flag; Path=/" is
  // skipped although its attribute has an equals sign, and "SID=; Max-Age=0" stores an empty value
  // instead of deleting SID. Splitting at the first equals sign turns "token=a=b==" into token and
  // "a=b==".
  const Case cases[] = {
      {"attributes are ignored", {"JSESSIONID=abc; Path=/; HttpOnly; Secure"}, {{"JSESSIONID", "abc"}}},
      {"a later header replaces, an expired one too",
       {"SID=first; Path=/api; HttpOnly", "SID=; Max-Age=0"},
       {{"SID", ""}}},
      {"no equals sign is skipped", {"garbage", "flag; Path=/", "A=1"}, {{"A", "1"}}},
      {"outer spaces trimmed, inner kept", {"  name  =  a value  ; Path=/"}, {{"name", "a value"}}},
      {"only the first equals splits", {"token=a=b==; Secure"}, {{"token", "a=b=="}}},
      {"quotes stay", {"q=\"quoted\""}, {{"q", "\"quoted\""}}},
      {"empty name is a name", {"=lonely"}, {{"", "lonely"}}},
      {"several names", {"B=2", "A=1", "B=3"}, {{"A", "1"}, {"B", "3"}}},
  };
  for (const auto& c : cases) {
    CookieJar jar;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& value : c.set_cookies) headers.emplace_back("Set-Cookie", value);
    jar.merge_from_response(response_with_cookies(headers));
    EXPECT_EQ(jar.entries(), c.expected) << c.name;
  }
}

// Header names are case-insensitive in HTTP. X is set to 1 and then to 2 under different
// spellings, and the later one wins; the Content-Type header adds nothing.
TEST(CookieJar, ReadsSetCookieRegardlessOfCaseInReceivedOrder) {
  CookieJar jar;
  jar.merge_from_response(response_with_cookies(
      {{"set-cookie", "X=1"}, {"Content-Type", "text/html"}, {"SET-COOKIE", "X=2"}, {"Set-Cookie", "Y=3"}}));
  EXPECT_EQ(jar.entries(), (std::map<std::string, std::string>{{"X", "2"}, {"Y", "3"}}));
}

// A merge adds or overwrites, so a cookie that the response does not mention stays.
TEST(CookieJar, NeverRemovesAnEntry) {
  CookieJar jar;
  jar.merge_set_cookie("KEEP=1");
  jar.merge_from_response(response_with_cookies({{"Set-Cookie", "OTHER=2"}}));
  EXPECT_EQ(jar.entries().at("KEEP"), "1");
}

TEST(CookieJar, HeaderStringJoinsPairsWithSemicolonAndSpace) {
  CookieJar jar;
  EXPECT_EQ(jar.to_header_string(), "");
  jar.merge_set_cookie("ONLY=1");
  EXPECT_EQ(jar.to_header_string(), "ONLY=1");
  jar.merge_set_cookie("SECOND=x y");
  // The order of the pairs is not defined; both orders are fine.
  std::string text = jar.to_header_string();
  EXPECT_TRUE(text == "ONLY=1; SECOND=x y" || text == "SECOND=x y; ONLY=1") << text;
}

// Finds the csrf name first and then the next content attribute after it, without regard to
// element boundaries. That is why the content of a later element counts and one placed before the
// name does not. The value comes back raw, with &amp; left undecoded, and a failed search gives an
// empty result.
TEST(FindCsrfToken, TakesTheContentAfterTheCsrfName) {
  struct Case {
    const char* name;
    std::string_view page;
    std::string_view token;
  };
  const Case cases[] = {
      {"meta element", R"(<head><meta name="csrf" content="tok-123"></head>)", "tok-123"},
      {"content far after the name", R"(<meta name="csrf" data-x="1"
              content="a b&amp;c">)",
       "a b&amp;c"},
      {"first name wins", R"(<meta name="csrf" content="one"><meta name="csrf" content="two">)", "one"},
      {"content before the name does not count", R"(<meta content="early" name="csrf">)", ""},
      {"content of a later element", R"(<meta content="x" name="csrf"><meta name="y" content="later">)",
       "later"},
      {"no csrf name", R"(<meta name="other" content="x">)", ""},
      {"name is case-sensitive", R"(<meta NAME="csrf" content="x">)", ""},
      {"no closing quote", R"(<meta name="csrf" content="unterminated)", ""},
      {"empty content", R"(<meta name="csrf" content="">)", ""},
      {"empty page", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(find_csrf_token(c.page), c.token) << c.name;
}

// The inner quotes are part of the header value.
constexpr const char* kSecChUa =
    "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"";

// Compares a list of pairs, so order, spelling and number of the lines all have to match.
TEST(HeaderSets, PageSetInOrder) {
  Pairs expected = {
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"Sec-CH-UA", kSecChUa},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
  EXPECT_EQ(page_headers(), expected);
}

// The counts include the quotes inside the values: "Linux" is 5 letters plus 2 quotes, which makes
// 7. Indexes 3 and 5 are the brand list and the platform in the page set.
TEST(HeaderSets, BrowserHintValuesHaveTheirExactLengths) {
  EXPECT_EQ(std::string_view(kSecChUa).size(), 65u);
  auto headers = page_headers();
  EXPECT_EQ(headers[3].second, kSecChUa);
  EXPECT_EQ(headers[5].second.size(), 7u);
}

// Each set is built from the one before it. Login has 14 lines, the switch inserts the CSRF token
// at index 5, and the session set inserts the tracking id at index 6, which makes 16. A change to
// the login lines therefore affects all three expectations.
TEST(HeaderSets, LoginSwitchAndSessionSetsInOrder) {
  const std::string base = "https://trade.example.com";
  const std::string cookie = "JSESSIONID=abc; XSRF=def";
  Pairs login = {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"Sec-CH-UA", kSecChUa},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", base},
      {"Referer", base + "/"},
      {"Cookie", cookie},
  };
  EXPECT_EQ(login_headers(base, cookie), login);

  Pairs switched = login;
  switched.insert(switched.begin() + 5, {"X-CSRF-Token", "csrf-1"});
  EXPECT_EQ(switch_headers(base, "csrf-1", cookie), switched);

  Pairs session = switched;
  session.insert(session.begin() + 6, {"X-Atmosphere-tracking-id", "0f3a"});
  auto built = session_headers(SessionIdentity{base, "csrf-1", "0f3a"}, cookie);
  EXPECT_EQ(built, session);
  EXPECT_EQ(built.size(), 16u);
}

TEST(HeaderSets, SettingsSetInOrder) {
  EXPECT_EQ(settings_headers("csrf-1", "A=1"), (Pairs{{"Content-Type", "application/json; charset=UTF-8"},
                                                      {"X-CSRF-Token", "csrf-1"},
                                                      {"Cookie", "A=1"}}));
}

// Empty values keep their lines, so the count stays 16 and the positions 5, 6 and 15 do not shift.
TEST(HeaderSets, MissingValuesStillGiveTheirLines) {
  auto headers = session_headers(SessionIdentity{"http://h", "", ""}, "");
  ASSERT_EQ(headers.size(), 16u);
  EXPECT_EQ(headers[5], (std::pair<std::string, std::string>{"X-CSRF-Token", ""}));
  EXPECT_EQ(headers[6], (std::pair<std::string, std::string>{"X-Atmosphere-tracking-id", ""}));
  EXPECT_EQ(headers[15], (std::pair<std::string, std::string>{"Cookie", ""}));
}

// The cookie line is read from the jar on each call. Calling twice with the same session, before
// and after a merge, gives different last lines.
TEST(AuthHeaders, CookieLineReflectsTheJarAtTheTimeOfTheCall) {
  GuardedCookieJar jar;
  SessionIdentity session{"https://h", "t", "id"};
  EXPECT_EQ(auth_headers(session, jar).back().second, "");
  jar.with_lock([](CookieJar& cookies) { cookies.merge_set_cookie("S=1"); });
  EXPECT_EQ(auth_headers(session, jar).back().second, "S=1");
}

// Answers every request with a scripted outcome and records what it was asked.
class FakeTransport : public net::HttpTransport {
 public:
  explicit FakeTransport(net::HttpOutcome outcome) : outcome_(std::move(outcome)) {}

  // Records the request and announces its arrival before it waits, so a test can inspect or act on
  // a request still in progress. The wait gives up the mutex, which lets release() and requests()
  // run in the meantime. Unless hold() was called, it returns at once.
  net::HttpOutcome send(const net::HttpRequest& request) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return outcome_;
  }

  // Makes send() wait until release().
  void hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  // Returns once a request has been recorded. The flag is not reset, so later calls return
  // immediately.
  void wait_until_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can read it while another thread is sending.
  std::vector<net::HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  net::HttpOutcome outcome_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  // Starts as true, so tests that never call hold() get their answer without blocking.
  bool released_ = true;
  std::vector<net::HttpRequest> requests_;
};

// The request carries the old cookie, since its headers are built before the response arrives; the
// jar holds the new one afterwards. In the query, the space becomes %20, & becomes %26 and =
// becomes %3D, so the id cannot split into extra parameters.
TEST(SwitchAccount, PostsTheSwitchWithEncodedIdAndMergesCookies) {
  FakeTransport transport(response_with_cookies({{"Set-Cookie", "JSESSIONID=new; Path=/"}}));
  CookieJar jar;
  jar.merge_set_cookie("JSESSIONID=old");
  auto done = switch_account(transport, "https://trade.example.com", "csrf-1", "ACC 1&x=y", jar);
  ASSERT_TRUE(done.has_value());
  auto requests = transport.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, "https://trade.example.com/api/accounts/switch?accountId=ACC%201%26x%3Dy");
  EXPECT_EQ(requests[0].headers, switch_headers("https://trade.example.com", "csrf-1", "JSESSIONID=old"));
  // The body is absent, which is different from an empty one.
  EXPECT_FALSE(requests[0].body.has_value());
  EXPECT_EQ(jar.to_header_string(), "JSESSIONID=new");
}

// Any response counts as a completed exchange here, even a 403: the call succeeds, logs status,
// account and body, and still merges the cookies.
TEST(SwitchAccount, RefusalIsReportedAndNotAnError) {
  FakeTransport transport(response_with_cookies({{"Set-Cookie", "AFTER=1"}}, 403, "not your account"));
  CookieJar jar;
  test::LogCapture logged;
  auto done = switch_account(transport, "https://h", "c", "ACC-9", jar);
  std::string written = logged.stop();
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(written, "[auth] switch_account got 403 for account ACC-9: not your account\n");
  EXPECT_EQ(jar.entries().at("AFTER"), "1");
}

TEST(SwitchAccount, RefusalWithUnreadableBodyShowsAnEmptyBody) {
  auto refused = response_with_cookies({}, 500, "partial");
  // With a body error set, the log line ends after the colon: the "partial" text already received
  // is not shown.
  refused.body_error = "transfer closed with 10 bytes remaining to read";
  FakeTransport transport(refused);
  CookieJar jar;
  test::LogCapture logged;
  EXPECT_TRUE(switch_account(transport, "https://h", "c", "A", jar).has_value());
  EXPECT_EQ(logged.stop(), "[auth] switch_account got 500 for account A: \n");
}

// Without a response there is nothing to merge, so the jar keeps its old cookie. The transport's
// message is passed on behind the "HTTP error" prefix.
TEST(SwitchAccount, TransportFailureIsAnHttpErrorWithTheClientsText) {
  FakeTransport transport(
      std::unexpected(net::TransportFailure{"Failed to connect to h port 443 after 3 ms"}));
  CookieJar jar;
  jar.merge_set_cookie("S=1");
  auto done = switch_account(transport, "https://h", "c", "A", jar);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(), "HTTP error: Failed to connect to h port 443 after 3 ms");
  EXPECT_EQ(jar.to_header_string(), "S=1");
}

// The handle's account switch holds the jar's lock for the whole request; operations that
// build their headers meanwhile must see the cookies of the switch response.
TEST(AuthHeaders, WaitsForARunningSwitchAndSeesItsCookies) {
  FakeTransport transport(response_with_cookies({{"Set-Cookie", "SESSION=after-switch"}}));
  GuardedCookieJar jar(CookieJar{});
  jar.with_lock([](CookieJar& cookies) { cookies.merge_set_cookie("SESSION=before-switch"); });
  SessionIdentity session{"https://h", "c", "t"};

  // Has to come before the thread starts, or the switch could finish before the other thread tries
  // the lock.
  transport.hold();
  std::thread switcher([&] {
    jar.with_lock(
        [&](CookieJar& cookies) { return switch_account(transport, "https://h", "c", "B", cookies); });
  });
  // Once the request has arrived, the switching thread is known to hold the jar's lock. Without
  // this wait, the second thread could take the lock first and read the old cookie.
  transport.wait_until_entered();
  // Atomic because the main thread reads it while the other thread may be writing. The cookie
  // string needs no such protection, as it is read after the join.
  std::atomic<bool> built{false};
  std::string cookie_seen;
  std::thread operation([&] {
    cookie_seen = auth_headers(session, jar).back().second;
    built = true;
  });
  // Give the operation every chance to run ahead; it must not get past the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(built.load());
  // Has to precede both joins: the switcher waits for this release and the operation waits for the
  // switcher's lock.
  transport.release();
  switcher.join();
  operation.join();
  EXPECT_EQ(cookie_seen, "SESSION=after-switch");
}

}  // namespace
}  // namespace tollvane::dxtrade
