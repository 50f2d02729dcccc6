#pragma once
// What the DXtrade connector knows about HTTP: a request, its response, the transport
// seam (`HttpTransport`, real in http_client.hpp, fake in tests), and the treatments that
// turn a failed exchange into the library's Error.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tollvane/error.hpp"

namespace tollvane::net {

// Header lines in the order they are set on a request or were received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "PUT", "DELETE", ...
  std::string url;
  HeaderList headers;  // sent in this order; an empty value is sent as an empty line value
  // nullopt: no body and no Content-Length; "" : an empty body with "Content-Length: 0".
  std::optional<std::string> body;
  // Go out on a new connection. The HTTP library resends a request by itself when a reused
  // connection turns out dead before any answer came; on a new connection it never does,
  // so a request that must not happen twice (an order) cannot be duplicated that way.
  bool at_most_once = false;
};

struct HttpResponse {
  long status = 0;
  std::string url;     // the URL that answered (after redirects)
  HeaderList headers;  // the final answer's header lines, in received order
  std::string body;    // decoded according to Content-Encoding
  // Set when the body could not be read completely (the connection broke or the coding
  // was corrupt after the status line arrived): what went wrong. `body` is then partial.
  std::optional<std::string> body_error;

  // Every value of the header `name` (matched without regard to case), in received order.
  [[nodiscard]] std::vector<std::string> header_values(std::string_view name) const;
  // A status of 400 or more is a failure that still carries the response.
  [[nodiscard]] bool is_status_failure() const { return status >= 400; }
  // The body as text; an unreadable body is the Io variant with the reason.
  [[nodiscard]] Result<std::string> text() const;
};

// A request that got no usable answer: not sent, no connection, TLS refused, time-out,
// malformed URL, too many redirects. `description` is the client's own text and never
// holds a header value.
struct TransportFailure {
  std::string description;
};

// The value of the first header named `name` (matched without regard to case), or null.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// How one exchange ended: a response with any status, or a transport failure.
using HttpOutcome = std::expected<HttpResponse, TransportFailure>;

// Sends requests. Implementations are safe to use from several threads at once.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpOutcome send(const HttpRequest& request) = 0;
};

// True for a status failure (400 or more) or a transport failure.
bool is_failure(const HttpOutcome& outcome);

// The client's description of a failed exchange, for the "wrapped" and "logged only"
// treatments: the transport failure's text, or for a status failure a text naming the
// status code and the URL. Meaningless (empty) for a success.
std::string failure_description(const HttpOutcome& outcome);

// Library-error treatment: a status failure becomes "HTTP {status} from {url}: {body}"
// (the body empty when it could not be read), a transport failure the Http variant with
// the client's text; a success passes through. The URL, the body and the client's text
// are quoted as safe excerpts (text/peer_text.hpp): secrets masked, at most 500
// characters, control characters escaped.
Result<HttpResponse> library_result(HttpOutcome outcome);

// Wrapped-error treatment: the Http variant with `operation_text` followed by the
// failure's description ("Short locate issue failed: " + description).
Error wrapped_error(std::string_view operation_text, const HttpOutcome& outcome);

}  // namespace tollvane::net
