#pragma once
// A scripted HTTP/1.1 server on loopback for tests of the HTTP client: it records every
// request exactly as it arrived (head bytes and body) and answers with the raw bytes the
// test's responder returns, keeping the connection open between requests unless told to
// close it.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loopback_server.hpp"

namespace tollvane::test {

struct RecordedRequest {
  std::string head;  // request line and header lines, each ending in CRLF, then CRLF
  std::string method;
  std::string target;
  std::vector<std::string> lines;  // the head split into lines, without CRLF, request line first
  std::string body;
};

struct Reply {
  std::string bytes;         // status line, headers and body exactly as sent
  bool close_after = false;  // close the connection after writing
};

// A complete answer with Content-Length; `headers` are written in order.
std::string http_answer(int status, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body);

class HttpTestServer {
 public:
  using Responder = std::function<Reply(const RecordedRequest&)>;

  explicit HttpTestServer(Responder responder, std::optional<ServerIdentity> tls = std::nullopt);

  // "http://127.0.0.1:{port}{path}" (https with TLS), or with another host name.
  [[nodiscard]] std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] int connections() const { return server_.connections_accepted(); }
  [[nodiscard]] std::uint16_t port() const { return server_.port(); }

 private:
  void serve(ServerConnection& connection);

  Responder responder_;
  bool tls_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace tollvane::test
