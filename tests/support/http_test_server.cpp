/*
 * Turns each connection of the loopback server into a loop that reads a request, records it, asks
 * the responder and writes its bytes. Connections are served on threads of their own, so the
 * responder can run concurrently, while mutex_ protects the shared record.
 */
#include "http_test_server.hpp"

#include <cstdlib>

#include "ws_peer.hpp"

namespace tollvane::test {

std::string http_answer(int status, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers) answer += name + ": " + value + "\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  answer.append(body);
  return answer;
}

HttpTestServer::HttpTestServer(Responder responder, std::optional<ServerIdentity> tls)
    : responder_(std::move(responder)),
      tls_(tls.has_value()),
      server_([this](ServerConnection& connection) { serve(connection); }, std::move(tls)) {}

std::string HttpTestServer::url(std::string_view path, std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(server_.port()) + std::string(path);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpTestServer::serve(ServerConnection& connection) {
  for (;;) {
    auto head = connection.read_until("\r\n\r\n");
    if (!head) return;
    RecordedRequest request;
    request.head = *head;
    std::size_t at = 0;
    // The bound stops before the blank line: for a head of 27 bytes with two lines, `at` ends at
    // 25 and 25 + 2 < 27 is false.
    while (at + 2 < head->size()) {
      auto end = head->find("\r\n", at);
      request.lines.push_back(head->substr(at, end - at));
      at = end + 2;
    }
    if (!request.lines.empty()) {
      const std::string& first = request.lines.front();
      auto space = first.find(' ');
      request.method = first.substr(0, space);
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so 10 - 3 - 1 = 6 characters from
      // position 4 give "/a?b=1".
      request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    }
    // Without a Content-Length the body stays empty.
    if (auto length = header_value(*head, "Content-Length")) {
      auto body = connection.read_exact(std::strtoull(length->c_str(), nullptr, 10));
      if (!body) return;
      request.body = std::move(*body);
    }
    {
      // Recorded before the answer goes out, so a client that has its answer finds the request in
      // requests(). The lock ends before the responder runs, which may therefore call requests()
      // itself.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    Reply reply = responder_(request);
    if (!connection.write(reply.bytes) || reply.close_after) {
      connection.close();
      return;
    }
  }
}

}  // namespace tollvane::test
