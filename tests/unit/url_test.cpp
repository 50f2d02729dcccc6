/*
 * Table tests for the three URL helpers: encode_query_value escapes a value for a query string,
 * parse_url splits an absolute URL into what a connection needs or returns an error, and
 * is_ip_literal tells addresses from names. The refusal table checks exact error texts, so
 * rewording a message in the parser means changing it here too.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace tollvane::net {
namespace {

TEST(EncodeQueryValue, KeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string_view value;
    std::string_view encoded;
  };
  // Escaping works on bytes, not characters: the two bytes of é become %C3%A9. A space becomes
  // %20, never a plus sign, and a real plus is escaped. The row with the zero byte passes its
  // length explicitly, because a plain literal would end at that byte.
  const Case cases[] = {
      {"", ""},
      {"AAPL", "AAPL"},
      {"az-AZ_09.~", "az-AZ_09.~"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"x&accountId=evil", "x%26accountId%3Devil"},
      {"50%", "50%25"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"BRK.B", "BRK.B"},
      {"é", "%C3%A9"},
      {"€", "%E2%82%AC"},
      {std::string_view("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"\r\n", "%0D%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_query_value(c.value), c.encoded) << "value: " << c.value;
}

TEST(ParseUrl, FindsWhereToConnect) {
  struct Case {
    std::string_view url;
    std::string scheme;
    std::string host;
    std::uint16_t port;
    std::string target;
    bool secure;
    bool ip_literal;
  };
  const Case cases[] = {
      {"wss://trade.example.com/client/connector?a=1&b=2", "wss", "trade.example.com", 443,
       "/client/connector?a=1&b=2", true, false},
      {"ws://127.0.0.1:8080/x", "ws", "127.0.0.1", 8080, "/x", false, true},
      {"ws://[::1]:9000/x?y", "ws", "::1", 9000, "/x?y", false, true},
      {"wss://[2001:db8::7]/", "wss", "2001:db8::7", 443, "/", true, true},
      {"WSS://Host.Example", "wss", "Host.Example", 443, "/", true, false},
      {"https://h?q=1", "https", "h", 443, "/?q=1", true, false},
      {"http://h:81/p#fragment", "http", "h", 81, "/p", false, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.url);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(parsed.has_value()) << c.url << ": " << parsed.error().message;
    EXPECT_EQ(parsed->scheme, c.scheme) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->target, c.target) << c.url;
    EXPECT_EQ(parsed->secure, c.secure) << c.url;
    EXPECT_EQ(parsed->host_is_ip_literal, c.ip_literal) << c.url;
  }
}

TEST(ParseUrl, RefusesWhatCannotBeConnectedTo) {
  struct Case {
    std::string_view url;
    std::string_view error;
  };
  // Ports must lie in 1 to 65535. Some rows also fix which error wins: "user:pw@h" is reported as
  // user info, not as a bad port, and its message leaves the password out. Spaces and line breaks
  // are refused because they would split the request line the target is put into.
  const Case cases[] = {
      {"ftp://h/", "unsupported URL scheme \"ftp\""},
      {"trade.example.com/x", "not an absolute URL: trade.example.com/x"},
      {"ws:///path", "empty host in URL"},
      {"ws://h:0/", "invalid port in URL: 0"},
      {"ws://h:65536/", "invalid port in URL: 65536"},
      {"ws://h:8a/", "invalid port in URL: 8a"},
      {"ws://h:/", "empty port in URL"},
      {"ws://[::1/", "unterminated IPv6 address in URL"},
      {"ws://[nonsense]/", "invalid IPv6 address in URL: [nonsense]"},
      {"ws://::1/", "an IPv6 address in a URL must be written in brackets"},
      {"ws://user:pw@h/", "URLs with user info are not supported"},
      {"ws://h/a b", "invalid character in URL"},
      {"ws://h/a\r\nX-Injected: 1", "invalid character in URL"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.url);
    ASSERT_FALSE(parsed.has_value()) << c.url;
    EXPECT_EQ(parsed.error().message, c.error) << c.url;
  }
}

TEST(IsIpLiteral, TellsAddressesFromNames) {
  EXPECT_TRUE(is_ip_literal("127.0.0.1"));
  EXPECT_TRUE(is_ip_literal("::1"));
  EXPECT_TRUE(is_ip_literal("fe80::1:2"));
  EXPECT_FALSE(is_ip_literal("localhost"));
  EXPECT_FALSE(is_ip_literal("1.2.3"));  // a name to the resolver, not an address here
  EXPECT_FALSE(is_ip_literal("256.1.1.1"));
}

}  // namespace
}  // namespace tollvane::net
