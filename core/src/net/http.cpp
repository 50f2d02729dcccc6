/*
 * Reads headers from a response and turns the outcome of an exchange into a result or an Error.
 * library_result and wrapped_error are two ways to report the same failures: the first builds its
 * own text from excerpts, the second puts the caller's words before failure_description.
 */
#include "net/http.hpp"

#include <fmt/format.h>

#include "net/header_text.hpp"
#include "text/peer_text.hpp"

namespace tollvane::net {

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [header, value] : headers) {
    if (iequals(header, name)) values.push_back(value);
  }
  return values;
}

// The pointer refers into `headers` and is good only while that list lives unchanged.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [header, value] : headers) {
    if (iequals(header, name)) return &value;
  }
  return nullptr;
}

Result<std::string> HttpResponse::text() const {
  if (body_error) return fail(Error::io(*body_error));
  return body;
}

bool is_failure(const HttpOutcome& outcome) {
  // The order matters: an outcome without a response must not be dereferenced.
  return !outcome || outcome->is_status_failure();
}

std::string failure_description(const HttpOutcome& outcome) {
  if (!outcome) return outcome.error().description;
  if (!outcome->is_status_failure()) return {};
  return fmt::format("HTTP status {} returned by {}", outcome->status, text::peer_excerpt(outcome->url));
}

Result<HttpResponse> library_result(HttpOutcome outcome) {
  if (!outcome) return fail(http_transport_error(text::peer_excerpt(outcome.error().description)));
  if (outcome->is_status_failure()) {
    // The body is the peer's: it may echo the login request, run to megabytes or hold
    // terminal control sequences, so only a safe excerpt of it is quoted.
    std::string_view body = outcome->body_error ? std::string_view{} : std::string_view{outcome->body};
    return fail(
        http_status_error(outcome->status, text::peer_excerpt(outcome->url), text::peer_excerpt(body)));
  }
  // A success may still carry body_error; it surfaces when text() is called.
  return std::move(*outcome);
}

Error wrapped_error(std::string_view operation_text, const HttpOutcome& outcome) {
  return Error::http(fmt::format("{}{}", operation_text, failure_description(outcome)));
}

}  // namespace tollvane::net
