#pragma once
// The HTTP client of one session, on libcurl. It sends the User-Agent it was made with,
// follows up to 5 redirects, decodes every content coding it advertises (gzip, deflate, br,
// zstd), keeps a cookie store of its own (libcurl's engine: domain, path, expiry and secure
// rules), and reuses connections through a small pool of easy handles that share DNS
// answers, TLS sessions and cookies. Safe to use from several threads at once.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "net/http.hpp"

namespace tollvane::net {

// The bounds of every request. A request that breaks one fails with a text naming the
// request (method and URL without its query) and the bound.
struct HttpLimits {
  // No byte received or sent (headers, body, upload) for this long ends the request.
  std::chrono::milliseconds stall{30'000};
  // The whole exchange, redirects included, may take this long.
  std::chrono::milliseconds total{60'000};
  // The decoded response body may grow to this size (a small compressed body can
  // inflate to gigabytes).
  std::size_t max_body_bytes = std::size_t{32} << 20;
  // The header lines of one response, all redirect hops together.
  std::size_t max_header_bytes = std::size_t{1} << 20;
};

// The limits above, except that the test-only environment variables
// TOLLVANE_TEST_HTTP_STALL_MS and TOLLVANE_TEST_HTTP_TOTAL_MS (decimal milliseconds)
// can shorten the two time limits so end-to-end tests of a stalled peer finish quickly.
// They can never lengthen or remove a limit.
HttpLimits default_http_limits();

class HttpClient final : public HttpTransport {
 public:
  // `user_agent` is the User-Agent line of every request (none when empty). Certificate
  // roots: the system's, plus SSL_CERT_FILE / SSL_CERT_DIR when they are set (as OpenSSL
  // honours them for the WebSocket), read once here.
  // Once `stop` is requested, a request in flight ends within about a second and no new one
  // is sent, except at-most-once requests (orders), which run to their own end.
  static Result<std::shared_ptr<HttpClient>> create(std::string user_agent,
                                                    HttpLimits limits = default_http_limits(),
                                                    std::stop_token stop = {});

  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for the whole response. Header names and values holding
  // a line break or NUL are refused as a transport failure (they would split the header).
  HttpOutcome send(const HttpRequest& request) override;

  struct Shared;  // the share handle, its locks and the pool of idle easy handles

 private:
  explicit HttpClient(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

}  // namespace tollvane::net
