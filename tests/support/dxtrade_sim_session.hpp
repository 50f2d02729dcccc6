#pragma once
// A logged-in DXtrade web session against the simulator, made the way session setup makes
// it (start page, CSRF token, login), for tests that build a DxTradeHandle directly.
// Header only: it uses the core's internal headers, which only the test programs see.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "dxtrade/auth.hpp"
#include "dxtrade/browser_identity.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade_sim.hpp"
#include "json/writer.hpp"
#include "net/http_client.hpp"

namespace tollvane::test {

struct SimSessionOptions {
  std::optional<std::string> account_id = "10001";
  std::optional<std::string> default_stock_route;
  std::string tracking_id = "trk-1";
};

// Fetches the start page and logs in with the simulator's demo credentials. Failures are
// test failures; the parts are then incomplete.
inline dxtrade::DxTradeHandleParts log_in_to_sim(const DxTradeSim& sim,
                                                 const SimSessionOptions& options = {}) {
  dxtrade::DxTradeHandleParts parts;
  parts.base_url = sim.url();
  parts.tracking_id = options.tracking_id;
  parts.default_stock_route = options.default_stock_route;
  parts.account_id = options.account_id;
  auto client = net::HttpClient::create(std::string(dxtrade::kChromeUserAgent));
  if (!client) {
    ADD_FAILURE() << client.error().to_string();
    return parts;
  }
  parts.client = *client;

  net::HttpRequest page{"GET", sim.url(), dxtrade::page_headers(), std::nullopt};
  auto page_answer = parts.client->send(page);
  if (!page_answer || page_answer->status != 200) {
    ADD_FAILURE() << "start page failed";
    return parts;
  }
  parts.cookies.merge_from_response(*page_answer);
  parts.csrf_token = dxtrade::find_csrf_token(page_answer->body);

  net::HttpRequest login{"POST", sim.url() + "/api/auth/login",
                         dxtrade::login_headers(sim.url(), parts.cookies.to_header_string()),
                         json::write_compact({{"username", "demo"}, {"password", "demo-pass"}})};
  auto login_answer = parts.client->send(login);
  if (!login_answer || login_answer->status != 200) {
    ADD_FAILURE() << "login failed";
    return parts;
  }
  parts.cookies.merge_from_response(*login_answer);
  return parts;
}

inline std::shared_ptr<dxtrade::DxTradeHandle> sim_handle(const DxTradeSim& sim,
                                                          const SimSessionOptions& options = {}) {
  return dxtrade::DxTradeHandle::create(log_in_to_sim(sim, options));
}

}  // namespace tollvane::test
