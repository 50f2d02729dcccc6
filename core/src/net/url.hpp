#pragma once
// URL helpers for the network layer: percent-encoding of query values, and the small
// URL parser the WebSocket client needs to find where to connect (scheme, host, port,
// request target). HTTP requests leave the full URL grammar to libcurl.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tollvane/error.hpp"

namespace tollvane::net {

// Encodes one query value so that it can never add or change a member of the query:
// ASCII letters, digits and "-", ".", "_", "~" stay; every other byte of the UTF-8 text
// becomes "%XX" with upper-case hex digits (so a space is "%20", never "+").
std::string encode_query_value(std::string_view value);

// The parts of a ws://, wss://, http:// or https:// URL that a client needs to connect.
struct ParsedUrl {
  std::string scheme;               // lower case: "ws", "wss", "http" or "https"
  std::string host;                 // as written, without the brackets of an IPv6 literal
  std::uint16_t port = 0;           // the explicit port, else the scheme's default
  std::string target;               // path and query, "/" when the URL has no path; no fragment
  bool secure = false;              // wss or https: TLS on top of TCP
  bool host_is_ip_literal = false;  // IPv4 dotted quad or IPv6 literal (no SNI, IP check)
};

// Parses an absolute URL with one of the four schemes above. The error is a text that
// names what is wrong ("unsupported URL scheme \"ftp\"", "invalid port ..."); callers
// wrap it in their own error variant.
Result<ParsedUrl> parse_url(std::string_view url);

// True when `host` is an IPv4 address in dotted form or an IPv6 address (no brackets).
bool is_ip_literal(std::string_view host);

}  // namespace tollvane::net
