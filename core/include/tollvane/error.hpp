#pragma once
// The one error type of the core. Every fallible operation returns Result<T>;
// the front end prints to_string(error) and never looks at the variant.

#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace tollvane {

struct Error {
  enum class Kind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard };

  Kind kind;
  // The payload text: the message for Config/Login/Http/WebSocket, the reader's or
  // the operating system's own text for Json/Io, the account id for LiveAccountGuard.
  std::string message;
  // Only for LiveAccountGuard: the account's paper flag as the broker reported it.
  std::optional<bool> paper_money;

  static Error config(std::string text) { return {Kind::Config, std::move(text), std::nullopt}; }
  static Error login(std::string text) { return {Kind::Login, std::move(text), std::nullopt}; }
  static Error http(std::string text) { return {Kind::Http, std::move(text), std::nullopt}; }
  static Error websocket(std::string text) { return {Kind::WebSocket, std::move(text), std::nullopt}; }
  static Error json(std::string text) { return {Kind::Json, std::move(text), std::nullopt}; }
  static Error io(std::string text) { return {Kind::Io, std::move(text), std::nullopt}; }
  static Error live_account_guard(std::string account_id, std::optional<bool> paper_money) {
    return {Kind::LiveAccountGuard, std::move(account_id), paper_money};
  }

  // The display text: "config error: ...", "HTTP error: ..." and so on.
  [[nodiscard]] std::string to_string() const;

  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Conversions used by the connectors.
// A server answer with status >= 400: "HTTP {status} from {url}: {body}".
Error http_status_error(long status, std::string_view url, std::string_view body);
// Any other HTTP client failure (transport, TLS, DNS, time-out, bad URL): the client's own text.
Error http_transport_error(std::string client_text);
// Any WebSocket client failure: the client's own text.
Error websocket_error(std::string client_text);

// Debug form of an optional bool, as shown in diagnostics: Some(true), Some(false), None.
std::string debug_optional_bool(const std::optional<bool>& value);

}  // namespace tollvane
