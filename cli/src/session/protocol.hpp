#pragma once
// The local session's protocol: JSON lines over its Unix socket. A client writes one request
// object per line; the session answers each with one reply object on one line. Every object
// carries "v" (the protocol version, 1) and "kind". Requests are parsed strictly: a line that
// is not one JSON object of a known kind with exactly its members, or that is longer than
// kMaxRequestBytes, is answered with an error reply and the connection is closed.
//
// Requests:
//   {"v":1,"kind":"report","report":"status"|"positions"|"orders"|"accounts",
//    "account":ID|null,"json":BOOL,"ids":BOOL,"all":BOOL}
//       "account" is the account the client's configuration names (null: the platform's
//       current one); "json", "ids" and "all" are optional and false by default; "ids" and
//       "all" only go with "orders", "all" only with "ids".
//   {"v":1,"kind":"session"}   what the session is connected to and how it is doing
//   {"v":1,"kind":"stop"}      ends the session
// Replies:
//   {"v":1,"kind":"report","exit":N,"stdout":TEXT,"stderr":[{"progress":BOOL,"text":TEXT}...]}
//   {"v":1,"kind":"session","broker":..,"account":..,"link":"live"|"connecting"|"reconnecting",
//    "connectedSince":EPOCH_MS|null,"lastEventAgeMs":N|null,"clientsServed":N,"clientsAttached":N,"pid":N,
//    "idleLimitS":N|null}
//   {"v":1,"kind":"stopping"}
//   {"v":1,"kind":"error","code":CODE,"message":TEXT}
// Later kinds (orders, quotes, history) are new "kind" values; a session that does not know a
// kind answers the error "unknown_kind" and keeps the connection.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command.hpp"

namespace tollvane::cli::session {

inline constexpr int kProtocolVersion = 1;
inline constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// Replies carry whole reports; this only stops a runaway peer.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

using Json = nlohmann::ordered_json;

enum class RequestKind { Report, Session, Stop, Unknown };

struct ReportRequest {
  Command command = Command::Status;
  std::optional<std::string> account;
  bool json = false;
  bool ids = false;
  bool all = false;
};

struct Request {
  RequestKind kind = RequestKind::Unknown;
  std::string kind_name;
  ReportRequest report;
};

// Why a line is no request: the text of the error reply.
struct RequestError {
  std::string code;  // "malformed", "unsupported_version"
  std::string message;
};

std::expected<Request, RequestError> parse_request(std::string_view line);

// The line (with its line break) a client sends.
std::string report_request_line(const ReportRequest& request);
std::string simple_request_line(std::string_view kind);

// A reply object as one line with its line break.
std::string reply_line(Json reply);
Json error_reply(std::string_view code, std::string_view message);

// A reply line parsed: an object with "v" 1 and a string "kind", or an error text.
std::expected<Json, std::string> parse_reply(std::string_view line);

}  // namespace tollvane::cli::session
