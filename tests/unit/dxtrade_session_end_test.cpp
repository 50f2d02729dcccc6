// The end of a DXtrade web session as the handle sees it: the platform answers 401 or 403
// once the session expired or the platform restarted, and the owner disconnects a handle
// whose session it replaces. Afterwards the handle sends nothing, an order least of all.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dxtrade/handle.hpp"

namespace tollvane::dxtrade {
namespace {

// Answers every request with one status and counts what reached it.
class FixedStatusPlatform final : public net::HttpTransport {
 public:
  explicit FixedStatusPlatform(long status) : status_(status) {}
  net::HttpOutcome send(const net::HttpRequest& request) override {
    paths.push_back(request.url.substr(request.url.find("/api/")));
    net::HttpResponse response;
    response.status = status_;
    response.url = request.url;
    response.body = status_ >= 400 ? R"({"errorCode":"SESSION_EXPIRED"})" : "{}";
    return response;
  }
  std::vector<std::string> paths;

 private:
  long status_;
};

std::shared_ptr<DxTradeHandle> handle_on(std::shared_ptr<net::HttpTransport> platform) {
  DxTradeHandleParts parts;
  parts.base_url = "https://platform.example";
  parts.csrf_token = "token";
  parts.tracking_id = "track";
  parts.client = std::move(platform);
  parts.account_id = "10001";
  return DxTradeHandle::create(std::move(parts));
}

TEST(SessionEnd, OnlyAnAnswerOf401Or403EndsTheSession) {
  struct Case {
    long status;
    bool ends;
  };
  for (const Case c : {Case{200, false}, Case{400, false}, Case{404, false}, Case{500, false},
                       Case{401, true}, Case{403, true}}) {
    auto platform = std::make_shared<FixedStatusPlatform>(c.status);
    auto handle = handle_on(platform);
    (void)handle->get_instrument_info("AAPL");
    EXPECT_EQ(handle->is_connected(), !c.ends) << c.status;
    if (c.ends) {
      EXPECT_EQ(handle->session_end(),
                "the platform answered HTTP " + std::to_string(c.status) + " to GET /api/instruments/info");
    } else {
      EXPECT_EQ(handle->session_end(), std::nullopt) << c.status;
    }
  }
}

TEST(SessionEnd, AnOrderAfterARefusedPreCheckIsNeverSent) {
  auto platform = std::make_shared<FixedStatusPlatform>(401);
  auto handle = handle_on(platform);
  OrderTicket ticket{.symbol = "AAPL",
                     .side = "BUY",
                     .quantity = 1,
                     .order_type = "LIMIT",
                     .limit_price = 190.0,
                     .stop_price = std::nullopt,
                     .time_in_force = "DAY",
                     .position_effect = std::nullopt};
  auto placed = handle->submit_order(ticket, Precheck::AsThePlatformDoes);
  EXPECT_FALSE(placed.has_value());
  EXPECT_EQ(platform->paths, std::vector<std::string>{"/api/prospectiveMetrics/orders/single"});
  EXPECT_FALSE(handle->is_connected());
}

TEST(SessionEnd, NothingIsSentOnceTheSessionEnded) {
  // Ended by the platform (a 401 to a search), or by its owner replacing it.
  for (const bool by_owner : {false, true}) {
    auto platform = std::make_shared<FixedStatusPlatform>(by_owner ? 200 : 401);
    auto handle = handle_on(platform);
    if (by_owner) {
      handle->disconnect();
    } else {
      (void)handle->search_symbol("AA");
    }
    const std::size_t before = platform->paths.size();
    OrderTicket ticket;
    ticket.symbol = "AAPL";
    ticket.side = "BUY";
    ticket.quantity = 1;
    ticket.order_type = "MARKET";
    EXPECT_FALSE(handle->submit_order(ticket, Precheck::Done).has_value());
    EXPECT_FALSE(handle->submit_order(ticket, Precheck::AsThePlatformDoes).has_value());
    EXPECT_FALSE(handle->cancel_order("10001", "chain-1").has_value());
    EXPECT_FALSE(handle->close_position("PC-1", "AAPL").has_value());
    // These two report a refusal only as a diagnostic line: the count below is what shows.
    (void)handle->request_order_history(0, 1);
    (void)handle->subscribe_quotes({"AAPL"});
    EXPECT_EQ(platform->paths.size(), before) << (by_owner ? "disconnected" : "refused 401");
    EXPECT_FALSE(handle->is_connected());
  }
}

}  // namespace
}  // namespace tollvane::dxtrade
