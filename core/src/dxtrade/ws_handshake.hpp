#pragma once
// The upgrade request of the DXtrade push connection, built the way the platform's web
// client opens its Atmosphere WebSocket: the connect URL with the fixed Atmosphere query,
// and exactly seven headers.

#include <string>
#include <string_view>

#include "net/websocket.hpp"
#include "tollvane/error.hpp"

namespace tollvane::dxtrade {

// "{ws_base}/client/connector?X-Atmosphere-tracking-id=0&..." where ws_base is the base
// URL with every "https://" replaced by "wss://", then every "http://" by "ws://".
std::string ws_connect_url(std::string_view base_url);

// The Host value: the base URL after its first "://" (up to a second "://" if any), cut
// at its first "/"; a port stays.
std::string ws_host_value(std::string_view base_url);

// The GET of the connect URL with Host, Connection, Upgrade, Sec-WebSocket-Version,
// Sec-WebSocket-Key (fresh), Cookie (`cookie_header` unchanged) and Origin (the base URL
// unchanged), in that order. Fails with the WebSocket variant "Failed to build WS
// request: ..." for a URL the client cannot use or a header value that would break the
// request (the value itself is never shown).
Result<net::WsUpgradeRequest> build_ws_upgrade_request(std::string_view base_url,
                                                       std::string_view cookie_header);

}  // namespace tollvane::dxtrade
