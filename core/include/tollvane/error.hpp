#pragma once
// The one error type of the core. Every fallible operation returns Result<T>; the front end
// prints to_string(error). The kind names the step that failed (a connection, a time limit,
// the peer's protocol, a refusal by the broker, ...), so a caller can tell them apart without
// reading the text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tollvane {

struct Error {
  enum class Kind {
    Config,
    Login,
    Http,
    WebSocket,
    Json,
    Io,
    LiveAccountGuard,
    Connect,   // reaching the peer, or the connection to it lost
    Timeout,   // no answer within the step's time limit
    Protocol,  // the peer's bytes broke its protocol (framing, a malformed message, a version)
    Refused,   // the broker answered the request with an error of its own
  };

  Kind kind;
  // The payload text: the message for most kinds, the reader's or the operating system's
  // own text for Json/Io, the account id for LiveAccountGuard.
  std::string message;
  // Only for LiveAccountGuard: the account's paper flag as the broker reported it.
  std::optional<bool> paper_money;
  // The kind whose prefix the display text carries, when not the kind's own. The TWS
  // client's failures have always been shown as "config error: ..." (scripts match that
  // text); their kind says which step failed.
  std::optional<Kind> shown_as;

  static Error config(std::string text) {
    return {Kind::Config, std::move(text), std::nullopt, std::nullopt};
  }
  static Error login(std::string text) { return {Kind::Login, std::move(text), std::nullopt, std::nullopt}; }
  static Error http(std::string text) { return {Kind::Http, std::move(text), std::nullopt, std::nullopt}; }
  static Error websocket(std::string text) {
    return {Kind::WebSocket, std::move(text), std::nullopt, std::nullopt};
  }
  static Error json(std::string text) { return {Kind::Json, std::move(text), std::nullopt, std::nullopt}; }
  static Error io(std::string text) { return {Kind::Io, std::move(text), std::nullopt, std::nullopt}; }
  static Error live_account_guard(std::string account_id, std::optional<bool> paper_money) {
    return {Kind::LiveAccountGuard, std::move(account_id), paper_money, std::nullopt};
  }
  static Error connect(std::string text) {
    return {Kind::Connect, std::move(text), std::nullopt, std::nullopt};
  }
  static Error timed_out(std::string text) {
    return {Kind::Timeout, std::move(text), std::nullopt, std::nullopt};
  }
  static Error protocol(std::string text) {
    return {Kind::Protocol, std::move(text), std::nullopt, std::nullopt};
  }
  static Error refused(std::string text) {
    return {Kind::Refused, std::move(text), std::nullopt, std::nullopt};
  }

  // This failure, shown with another kind's prefix.
  [[nodiscard]] Error displayed_as(Kind prefix) const {
    Error shown = *this;
    shown.shown_as = prefix;
    return shown;
  }
  // This failure as the cause of a step: "{step}: {message}", kind and prefix kept.
  [[nodiscard]] Error within(std::string_view step) const {
    Error told = *this;
    told.message = std::string(step) + ": " + message;
    return told;
  }

  // The display text: "config error: ...", "HTTP error: ..." and so on.
  [[nodiscard]] std::string to_string() const;
  // The kind as one lower-case word for machine-read output: "config", "connect", "timeout", ...
  [[nodiscard]] static std::string_view kind_name(Kind kind);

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
