/*
 * Checks how a platform base URL and a cookie string become the WebSocket upgrade request that
 * opens the push connection. The URL and host helpers are compared with a table of base URLs, then
 * build_ws_upgrade_request is checked for its header order, its random key and the input it
 * refuses. Building a request touches no network. Only the last test goes on to
 * net::WebSocket::connect, because a scheme that cannot be used is reported there and not while
 * building.
 */
#include "dxtrade/ws_handshake.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace tollvane::dxtrade {
namespace {

// Appended to the base unchanged, even when the base already has a path or its own query.
constexpr std::string_view kQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode="
    "false";

TEST(WsConnectUrl, SwapsTheSchemeAndAppendsTheAtmosphereQuery) {
  struct Case {
    std::string_view base;
    std::string ws_base;
    std::string host;
  };
  const Case cases[] = {
      {"https://trade.example.com", "wss://trade.example.com", "trade.example.com"},
      {"http://127.0.0.1:8443", "ws://127.0.0.1:8443", "127.0.0.1:8443"},
      {"https://trade.example.com/platform", "wss://trade.example.com/platform", "trade.example.com"},
      {"http://[::1]:9000", "ws://[::1]:9000", "[::1]:9000"},
      // Plain text replacements, everywhere in the text.
      {"https://h/?next=http://x", "wss://h/?next=ws://x", "h"},
      {"ftp://h", "ftp://h", "h"},
      {"trade.example.com/x", "trade.example.com/x", "trade.example.com"},
      {"https://a://b/c", "wss://a://b/c", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws_connect_url(c.base), c.ws_base + std::string(kQuery)) << c.base;
    EXPECT_EQ(ws_host_value(c.base), c.host) << c.base;
  }
}

TEST(WsUpgradeRequest, HasExactlyTheSevenHeadersInOrder) {
  auto request = build_ws_upgrade_request("https://trade.example.com:8443", "JSESSIONID=abc; DXTFID=def");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->url, "wss://trade.example.com:8443" + std::string(kQuery));
  ASSERT_EQ(request->headers.size(), 7u);
  std::vector<std::string> names;
  for (const auto& header : request->headers) names.push_back(header.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                             "Sec-WebSocket-Key", "Cookie", "Origin"}));
  // The port stays in both Host and Origin, and Origin keeps the https scheme although the request
  // URL says wss.
  EXPECT_EQ(request->headers[0].second, "trade.example.com:8443");
  EXPECT_EQ(request->headers[1].second, "Upgrade");
  EXPECT_EQ(request->headers[2].second, "websocket");
  EXPECT_EQ(request->headers[3].second, "13");
  EXPECT_EQ(request->headers[5].second, "JSESSIONID=abc; DXTFID=def");
  EXPECT_EQ(request->headers[6].second, "https://trade.example.com:8443");

  // The key is 16 random bytes in base64: five groups of three bytes and one byte left over make 6
  // * 4 = 24 characters, the last two of them padding.
  const std::string& key = request->headers[4].second;
  ASSERT_EQ(key.size(), 24u);
  unsigned char decoded[24];
  // EVP_DecodeBlock counts the padding bytes too: 18 for 16 bytes of key.
  EXPECT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), 24), 18);
  EXPECT_EQ(key.substr(22), "==");
}

// RFC 6455 wants a new random nonce for each connection, so a cached key would be wrong.
TEST(WsUpgradeRequest, EveryRequestGetsAFreshKey) {
  auto first = build_ws_upgrade_request("https://h", "");
  auto second = build_ws_upgrade_request("https://h", "");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->headers[4].second, second->headers[4].second);
  EXPECT_EQ(first->headers[5].second, "");  // an empty jar still sends its Cookie line
}

// A line break in the cookie would start a header of its own. The error names the header but
// leaves out the value, since a session cookie must not reach a log.
TEST(WsUpgradeRequest, RefusesAValueThatWouldBreakTheRequestWithoutShowingIt) {
  auto request = build_ws_upgrade_request("https://h", "SID=secret-value\r\nX-Evil: 1");
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().to_string(),
            "WebSocket error: Failed to build WS request: invalid value for header Cookie");

  // Ports end at 65535, so 99999 is refused before a connection is tried.
  auto bad_host = build_ws_upgrade_request("https://h:99999", "");
  ASSERT_FALSE(bad_host.has_value());
  EXPECT_EQ(bad_host.error().to_string(),
            "WebSocket error: Failed to build WS request: invalid port in URL: 99999");
}

TEST(WsUpgradeRequest, LeavesAnUnsupportedSchemeToTheClient) {
  auto request = build_ws_upgrade_request("ftp://h", "");
  ASSERT_TRUE(request.has_value());
  auto refused = net::WebSocket::connect(*request, std::chrono::seconds(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "WebSocket error: invalid WebSocket URL: unsupported URL scheme \"ftp\"");
}

}  // namespace
}  // namespace tollvane::dxtrade
