// The DXtrade handle shared between threads: an account switch holds the session cookies
// for its whole request, so every header list built after the switch started carries the
// cookies the switch response set; the other operations run alongside without a data
// race (this program is also built with ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dxtrade/handle.hpp"
#include "dxtrade_sim.hpp"
#include "dxtrade_sim_session.hpp"

namespace tollvane::dxtrade {
namespace {

constexpr int kHeaderBuilders = 4;
constexpr int kBusyWorkers = 2;

std::string cookie_of(const net::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "Cookie") return value;
  }
  return {};
}

// A platform that answers every request with 200; the switch response sets the account
// cookie and renews the session cookie.
class FakePlatform final : public net::HttpTransport {
 public:
  net::HttpOutcome send(const net::HttpRequest& request) override {
    net::HttpResponse response;
    response.status = 200;
    response.url = request.url;
    response.body = "{}";
    auto query = request.url.find("/api/accounts/switch?accountId=");
    if (query != std::string::npos) {
      std::string account = request.url.substr(request.url.find('=', query) + 1);
      response.headers = {{"Set-Cookie", "DXT_ACCOUNT=" + account + "; Path=/"},
                          {"Set-Cookie", "JSESSIONID=after-switch; Path=/; HttpOnly"}};
    }
    return response;
  }
};

// Passes requests on to `inner`; the account switch announces itself, waits until every
// header builder is about to build its list, and holds its response back a little longer
// so that the builders reach the cookie lock while the switch is still in flight.
class HoldingTransport final : public net::HttpTransport {
 public:
  explicit HoldingTransport(std::shared_ptr<net::HttpTransport> inner) : inner_(std::move(inner)) {}

  net::HttpOutcome send(const net::HttpRequest& request) override {
    if (request.url.find("/api/accounts/switch") == std::string::npos) return inner_->send(request);
    {
      std::unique_lock lock(mutex_);
      switch_started_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return builders_ready_ == kHeaderBuilders; });
    }
    net::HttpOutcome outcome = inner_->send(request);
    // Widens the window in which a builder that does not wait would read the old jar.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return outcome;
  }

  // Called by a builder: blocks until the switch request has started, then reports ready.
  void builder_waits_for_switch() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return switch_started_; });
    ++builders_ready_;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<net::HttpTransport> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool switch_started_ = false;
  int builders_ready_ = 0;
};

// Runs one switch to `target` while kHeaderBuilders threads build headers as soon as it
// started and kBusyWorkers threads keep running other operations; returns the Cookie
// values the builders got.
std::vector<std::string> switch_while_building(const std::shared_ptr<DxTradeHandle>& dx,
                                               HoldingTransport& transport, const std::string& target) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < kBusyWorkers; ++i) {
    busy.emplace_back([&, i] {
      // Bounded: the switch takes well under this many rounds.
      for (int round = 0; round < 2000 && !stop.load(); ++round) {
        if (i % 2 == 0) {
          (void)dx->request_order_history(1, 2);
        } else {
          (void)dx->request_short_locate("GME", 1);
        }
        (void)dx->account_id();
      }
    });
  }

  std::vector<std::string> cookies(kHeaderBuilders);
  std::vector<std::thread> builders;
  for (int i = 0; i < kHeaderBuilders; ++i) {
    builders.emplace_back([&, i] {
      transport.builder_waits_for_switch();
      cookies[static_cast<std::size_t>(i)] = cookie_of(dx->auth_headers());
    });
  }
  Result<void> switched;
  std::thread switcher([&] { switched = dx->switch_account(target); });

  switcher.join();
  for (auto& builder : builders) builder.join();
  stop.store(true);
  for (auto& worker : busy) worker.join();
  EXPECT_TRUE(switched.has_value()) << switched.error().to_string();
  return cookies;
}

TEST(DxTradeHandleConcurrency, HeadersBuiltDuringASwitchCarryItsCookies) {
  auto transport = std::make_shared<HoldingTransport>(std::make_shared<FakePlatform>());
  CookieJar jar;
  jar.merge_set_cookie("JSESSIONID=before-switch");
  jar.merge_set_cookie("DXT_ACCOUNT=A");
  auto dx = DxTradeHandle::create({.base_url = "https://trade.example.com",
                                   .csrf_token = "csrf",
                                   .tracking_id = "trk",
                                   .default_stock_route = std::nullopt,
                                   .client = transport,
                                   .cookies = jar,
                                   .account_id = "A"});

  auto cookies = switch_while_building(dx, *transport, "B");
  for (const auto& cookie : cookies) EXPECT_EQ(cookie, "DXT_ACCOUNT=B; JSESSIONID=after-switch");
  EXPECT_EQ(dx->account_id(), "B");
  EXPECT_EQ(cookie_of(dx->auth_headers()), "DXT_ACCOUNT=B; JSESSIONID=after-switch");
}

TEST(DxTradeHandleConcurrency, AgainstThePlatformSimulator) {
  auto sim = test::DxTradeSim::start(TOLLVANE_SOURCE_DIR);
  ASSERT_NE(sim, nullptr);
  DxTradeHandleParts parts = test::log_in_to_sim(*sim);
  ASSERT_NE(parts.client, nullptr);
  auto transport = std::make_shared<HoldingTransport>(parts.client);
  parts.client = transport;
  ASSERT_EQ(parts.cookies.entries().count("DXT_ACCOUNT"), 0u);
  auto dx = DxTradeHandle::create(std::move(parts));

  auto cookies = switch_while_building(dx, *transport, "10002");
  std::string after = dx->cookie_header();
  EXPECT_NE(after.find("DXT_ACCOUNT=10002"), std::string::npos) << after;
  for (const auto& cookie : cookies) EXPECT_EQ(cookie, after);
  EXPECT_EQ(dx->account_id(), "10002");
  // The workers' requests went out and were answered while the switch ran.
  EXPECT_FALSE(sim->requests("/api/orders/historyToOrders").empty());
}

}  // namespace
}  // namespace tollvane::dxtrade
