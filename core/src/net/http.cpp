#include "net/http.hpp"

#include <strings.h>

#include <fmt/format.h>

namespace tollvane::net {

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [header, value] : headers) {
    if (header.size() == name.size() && strncasecmp(header.data(), name.data(), name.size()) == 0) {
      values.push_back(value);
    }
  }
  return values;
}

Result<std::string> HttpResponse::text() const {
  if (body_error) return fail(Error::io(*body_error));
  return body;
}

bool is_failure(const HttpOutcome& outcome) {
  return !outcome || outcome->is_status_failure();
}

std::string failure_description(const HttpOutcome& outcome) {
  if (!outcome) return outcome.error().description;
  if (!outcome->is_status_failure()) return {};
  return fmt::format("HTTP status {} returned by {}", outcome->status, outcome->url);
}

Result<HttpResponse> library_result(HttpOutcome outcome) {
  if (!outcome) return fail(http_transport_error(std::move(outcome.error().description)));
  if (outcome->is_status_failure()) {
    std::string_view body = outcome->body_error ? std::string_view{} : std::string_view{outcome->body};
    return fail(http_status_error(outcome->status, outcome->url, body));
  }
  return std::move(*outcome);
}

Error wrapped_error(std::string_view operation_text, const HttpOutcome& outcome) {
  return Error::http(fmt::format("{}{}", operation_text, failure_description(outcome)));
}

}  // namespace tollvane::net
