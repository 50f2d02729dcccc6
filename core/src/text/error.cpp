/*
 * Renders errors as sentences for people and as fixed lower-case labels, and wraps HTTP and
 * WebSocket failure texts into errors whose prefix to_string adds later.
 */
#include "tollvane/error.hpp"

#include <fmt/format.h>

namespace tollvane {

// The prefix follows shown_as when it is set and kind otherwise: an error of kind Timeout with
// shown_as Http reads "HTTP error: ..." while its kind stays Timeout.
std::string Error::to_string() const {
  switch (shown_as.value_or(kind)) {
    case Kind::Config:
      return "config error: " + message;
    case Kind::Login:
      return "login failed: " + message;
    case Kind::Http:
      return "HTTP error: " + message;
    case Kind::WebSocket:
      return "WebSocket error: " + message;
    case Kind::Json:
      return "JSON error: " + message;
    case Kind::Io:
      return "IO error: " + message;
    // Here message holds the bare account id, set into the middle of the sentence; an unset
    // paper_money shows as paperMoney=None.
    case Kind::LiveAccountGuard:
      return fmt::format(
          "live account guard: account {} is not a paper account (paperMoney={}). "
          "Set allow_live = true to trade on live accounts.",
          message, debug_optional_bool(paper_money));
    case Kind::Connect:
      return "connection failed: " + message;
    case Kind::Timeout:
      return "timed out: " + message;
    case Kind::Protocol:
      return "protocol error: " + message;
    case Kind::Refused:
      return "refused by the broker: " + message;
  }
  // Reached only for a value that matches no case above.
  return message;
}

std::string_view Error::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Config:
      return "config";
    case Kind::Login:
      return "login";
    case Kind::Http:
      return "http";
    case Kind::WebSocket:
      return "websocket";
    case Kind::Json:
      return "json";
    case Kind::Io:
      return "io";
    case Kind::LiveAccountGuard:
      return "live_account_guard";
    case Kind::Connect:
      return "connect";
    case Kind::Timeout:
      return "timeout";
    case Kind::Protocol:
      return "protocol";
    case Kind::Refused:
      return "refused";
  }
  return "unknown";
}

// Status 503 with body "busy" gives "HTTP 503 from URL: busy"; to_string then puts "HTTP error: "
// in front.
Error http_status_error(long status, std::string_view url, std::string_view body) {
  return Error::http(fmt::format("HTTP {} from {}: {}", status, url, body));
}

Error http_transport_error(std::string client_text) {
  return Error::http(std::move(client_text));
}

Error websocket_error(std::string client_text) {
  return Error::websocket(std::move(client_text));
}

std::string debug_optional_bool(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

}  // namespace tollvane
