/*
 * Splits an absolute URL into the parts needed to open a connection, and percent-encodes query
 * values. parse_url works from left to right on views into its input: scheme, authority, host and
 * port, then the request target. The first rule that is broken ends it with a configuration error,
 * so a caller gets either a complete ParsedUrl or none. is_ip_literal serves both to check a
 * bracketed host and to set the flag in the result.
 */
#include "net/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace tollvane::net {
namespace {

// A URL that cannot be connected to is a fault of the configuration that named it.
std::unexpected<Error> fail_config(std::string text) {
  return fail(Error::config(std::move(text)));
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Control characters and spaces would end up raw in the request line or the Host line.
bool has_forbidden_byte(std::string_view url) {
  return std::any_of(url.begin(), url.end(), [](char ch) {
    // As a signed char, a byte from 0x80 up would be negative and count as below 0x20; the cast
    // lets UTF-8 bytes through.
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

}  // namespace

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for high bytes too: 0xC3
    // becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16 bytes fit an
  // IPv6 address, the larger of the two results, which is then dropped.
  std::string text(host);
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

Result<ParsedUrl> parse_url(std::string_view url) {
  if (has_forbidden_byte(url)) return fail_config("invalid character in URL");

  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail_config(fmt::format("not an absolute URL: {}", url));
  ParsedUrl parsed;
  parsed.scheme = lower(url.substr(0, scheme_end));
  std::uint16_t default_port = 0;
  if (parsed.scheme == "ws" || parsed.scheme == "http") {
    default_port = 80;
  } else if (parsed.scheme == "wss" || parsed.scheme == "https") {
    default_port = 443;
    parsed.secure = true;
  } else {
    return fail_config(fmt::format("unsupported URL scheme \"{}\"", parsed.scheme));
  }

  std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at the first of these three, so a query may follow the host directly, and
  // an '@' or ':' later in the URL is not taken for user info or a port.
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos)
    return fail_config("URLs with user info are not supported");

  std::string_view port_text;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail_config("unterminated IPv6 address in URL");
    parsed.host = std::string(authority.substr(1, close - 1));
    if (!is_ip_literal(parsed.host) || parsed.host.find(':') == std::string::npos) {
      return fail_config(fmt::format("invalid IPv6 address in URL: [{}]", parsed.host));
    }
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return fail_config("invalid text after the IPv6 address in URL");
      port_text = tail.substr(1);
      if (port_text.empty()) return fail_config("empty port in URL");
    }
  } else {
    // Splitting at the last colon leaves a colon in the host of an unbracketed "::1:80" (host
    // "::1", port "80"), which the check below then rejects.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
      if (port_text.empty()) return fail_config("empty port in URL");
    }
    parsed.host = std::string(authority);
    if (parsed.host.find(':') != std::string::npos) {
      return fail_config("an IPv6 address in a URL must be written in brackets");
    }
  }
  if (parsed.host.empty()) return fail_config("empty host in URL");

  parsed.port = default_port;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end check refuses trailing text as in "80x", and the range is tested before the
    // narrowing, where 65616 would otherwise turn into port 80.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return fail_config(fmt::format("invalid port in URL: {}", port_text));
    }
    parsed.port = static_cast<std::uint16_t>(value);
  }

  auto fragment = after.find('#');
  if (fragment != std::string_view::npos) after = after.substr(0, fragment);
  // The target is built by appending: GCC 12 at -O2 and above misreports assigning or
  // prepending a literal to a std::string as an overlapping copy (-Wrestrict).
  std::string target;
  if (after.empty() || after.front() == '?') target.push_back('/');
  target.append(after);
  parsed.target = std::move(target);
  parsed.host_is_ip_literal = is_ip_literal(parsed.host);
  return parsed;
}

}  // namespace tollvane::net
