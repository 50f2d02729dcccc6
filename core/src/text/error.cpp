#include "tollvane/error.hpp"

#include <fmt/format.h>

namespace tollvane {

std::string Error::to_string() const {
  switch (kind) {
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
    case Kind::LiveAccountGuard:
      return fmt::format(
          "live account guard: account {} is not a paper account (paperMoney={}). "
          "Set allow_live = true to trade on live accounts.",
          message, debug_optional_bool(paper_money));
  }
  return message;
}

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
