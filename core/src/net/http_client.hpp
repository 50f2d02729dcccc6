#pragma once
// The HTTP client of one DXtrade session, on libcurl. It presents itself as a desktop
// Chrome, follows up to 5 redirects, decodes every content coding it advertises, keeps a
// cookie store of its own (libcurl's engine: domain, path, expiry and secure rules), and
// reuses connections through a small pool of easy handles that share DNS answers, TLS
// sessions and cookies. Safe to use from several threads at once.

#include <memory>

#include "net/http.hpp"

namespace tollvane::net {

// The User-Agent of every request (Chrome 133 on Linux).
inline constexpr std::string_view kChromeUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";

// The codings advertised and decoded: libcurl decodes every one of them.
inline constexpr std::string_view kAcceptEncoding = "gzip, deflate, br, zstd";

class HttpClient final : public HttpTransport {
 public:
  // Certificate roots: the system's, plus SSL_CERT_FILE / SSL_CERT_DIR when they are set
  // (as OpenSSL honours them for the WebSocket), read once here.
  static Result<std::shared_ptr<HttpClient>> create();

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
