/*
 * Builds the WebSocket upgrade request from a base URL and a cookie header. The connect URL and
 * the Host value are both derived from the base URL as text, while Origin carries it unchanged.
 * The builder checks the URL and both caller-supplied header values before it asks for a key, so
 * any failure returns an error and no partly filled request.
 */
#include "dxtrade/ws_handshake.hpp"

#include <utility>

#include <fmt/format.h>

#include "net/header_text.hpp"
#include "net/url.hpp"

namespace tollvane::dxtrade {
namespace {

constexpr std::string_view kConnectorPathAndQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new"
    "&guest-mode=false";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not matched again. An empty search text would match at each position and never end.
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

std::string ws_connect_url(std::string_view base_url) {
  std::string ws_base = replace_all(std::string(base_url), "https://", "wss://");
  ws_base = replace_all(std::move(ws_base), "http://", "ws://");
  return ws_base + std::string(kConnectorPathAndQuery);
}

std::string ws_host_value(std::string_view base_url) {
  std::string_view host = base_url;
  if (auto scheme_end = base_url.find("://"); scheme_end != std::string_view::npos) {
    host = base_url.substr(scheme_end + 3);
    host = host.substr(0, host.find("://"));
  }
  return std::string(host.substr(0, host.find('/')));
}

Result<net::WsUpgradeRequest> build_ws_upgrade_request(std::string_view base_url,
                                                       std::string_view cookie_header) {
  net::WsUpgradeRequest request;
  request.url = ws_connect_url(base_url);
  // Another scheme is left for the WebSocket client to refuse as unsupported.
  if (request.url.starts_with("ws://") || request.url.starts_with("wss://")) {
    auto parsed = net::parse_url(request.url);
    if (!parsed)
      return fail(Error::websocket(fmt::format("Failed to build WS request: {}", parsed.error().message)));
  }
  if (!net::is_safe_header_text(cookie_header)) {
    return fail(Error::websocket("Failed to build WS request: invalid value for header Cookie"));
  }
  if (!net::is_safe_header_text(base_url)) {
    return fail(Error::websocket("Failed to build WS request: invalid value for header Origin"));
  }
  auto key = net::make_websocket_key();
  if (!key) return fail(Error::websocket(fmt::format("Failed to build WS request: {}", key.error().message)));
  request.headers = {
      {"Host", ws_host_value(base_url)},
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", std::move(*key)},
      {"Cookie", std::string(cookie_header)},
      {"Origin", std::string(base_url)},
  };
  return request;
}

}  // namespace tollvane::dxtrade
