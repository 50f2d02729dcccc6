/*
 * Builds and checks the one-line JSON messages that a client and a session exchange. A client
 * writes a request with report_request_line or simple_request_line, and parse_request turns that
 * line into a Request or into an error code with its message. Replies travel back through
 * reply_line and parse_reply. Requests are read strictly, down to unknown members, while for
 * replies only the version and the presence of a kind are checked.
 */
#include "session/protocol.hpp"

#include <array>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tollvane::cli::session {
namespace {

struct ReportName {
  std::string_view name;
  Command command;
};
// Read in both directions: parse_request looks up the command by name, report_request_line the
// name by command. A new report needs its entry here for both.
constexpr std::array<ReportName, 4> kReports{{{"status", Command::Status},
                                              {"positions", Command::Positions},
                                              {"orders", Command::Orders},
                                              {"accounts", Command::Accounts}}};

std::unexpected<RequestError> malformed(std::string message) {
  return std::unexpected(RequestError{"malformed", std::move(message)});
}

// Members a request of a kind may carry besides "v" and "kind".
bool member_allowed(RequestKind kind, std::string_view name) {
  if (kind != RequestKind::Report) return false;
  return name == "report" || name == "account" || name == "json" || name == "ids" || name == "all";
}

// An absent flag counts as false, but an explicit null is refused, unlike a null "account".
std::expected<bool, RequestError> optional_flag(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return false;
  if (!found->is_boolean()) return malformed(fmt::format("\"{}\" must be true or false", name));
  return found->get<bool>();
}

}  // namespace

std::expected<Request, RequestError> parse_request(std::string_view line) {
  if (line.size() > kMaxRequestBytes) return malformed("the request is too long");
  // Strict JSON: no comments, no trailing text, no member named twice in one object.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  // The parser alone would accept a repeated name silently. Each open object has its own set of
  // names on the stack, so {"a":{"v":1},"v":1} passes while {"v":1,"v":1} sets the flag. Returning
  // true keeps every parsed value.
  const Json::parser_callback_t watch_members = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end && !open_objects.empty()) {
      open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty()) {
      duplicate |= !open_objects.back().insert(parsed.get<std::string>()).second;
    }
    return true;
  };
  // The two false arguments turn off exceptions and comments, so bad input comes back as a
  // discarded value.
  Json object = Json::parse(line, watch_members, false, false);
  if (object.is_discarded()) return malformed("the request is not JSON");
  if (duplicate) return malformed("a member is named twice");
  if (!object.is_object()) return malformed("the request is not a JSON object");
  const auto version = object.find("v");
  // A version written as 1.0 is refused here because it is not an integer, although a JSON
  // comparison would find it equal to 1.
  if (version == object.end() || !version->is_number_integer()) return malformed("the request has no \"v\"");
  // Checked before the kind and the members, so a client of another version gets this answer
  // rather than a complaint about a member it may rightly use.
  if (*version != kProtocolVersion) {
    return std::unexpected(
        RequestError{"unsupported_version", fmt::format("this session speaks version {}", kProtocolVersion)});
  }
  const auto kind = object.find("kind");
  if (kind == object.end() || !kind->is_string()) return malformed("the request has no \"kind\"");

  Request request;
  request.kind_name = kind->get<std::string>();
  if (request.kind_name == "report") {
    request.kind = RequestKind::Report;
  } else if (request.kind_name == "session") {
    request.kind = RequestKind::Session;
  } else if (request.kind_name == "stop") {
    request.kind = RequestKind::Stop;
  } else {
    // Returns before the member check, as the members of an unknown kind cannot be judged. Only
    // kind_name identifies such a request; kind keeps its default.
    return request;  // answered "unknown_kind": a later client may know kinds this session does not
  }
  for (const auto& [name, value] : object.items()) {
    if (name != "v" && name != "kind" && !member_allowed(request.kind, name)) {
      return malformed(fmt::format("unknown member \"{}\"", name));
    }
  }
  if (request.kind != RequestKind::Report) return request;

  const auto report = object.find("report");
  if (report == object.end() || !report->is_string()) return malformed("the request has no \"report\"");
  bool known = false;
  for (const ReportName& entry : kReports) {
    if (report->get<std::string>() == entry.name) {
      request.report.command = entry.command;
      known = true;
    }
  }
  if (!known) return malformed("unknown report");
  if (const auto account = object.find("account"); account != object.end()) {
    if (account->is_string()) {
      request.report.account = account->get<std::string>();
    } else if (!account->is_null()) {
      return malformed("\"account\" must be a string or null");
    }
  }
  for (auto [flag, target] : {std::pair{"json", &request.report.json}, std::pair{"ids", &request.report.ids},
                              std::pair{"all", &request.report.all}}) {
    auto value = optional_flag(object, flag);
    if (!value) return std::unexpected(value.error());
    *target = *value;
  }
  // Only true values are refused: report_request_line sends all three flags every time, so a
  // positions request with "ids" false must pass.
  if (request.report.ids && request.report.command != Command::Orders)
    return malformed("\"ids\" is for orders");
  if (request.report.all && !request.report.ids) return malformed("\"all\" needs \"ids\"");
  return request;
}

// The command must be one in kReports, or parse_request will refuse the line. The account must be
// valid UTF-8, since this plain dump() throws on other bytes.
std::string report_request_line(const ReportRequest& request) {
  std::string_view name;
  for (const ReportName& entry : kReports) {
    if (entry.command == request.command) name = entry.name;
  }
  Json object{{"v", kProtocolVersion}, {"kind", "report"}, {"report", name}};
  object["account"] = request.account ? Json(*request.account) : Json(nullptr);
  object["json"] = request.json;
  object["ids"] = request.ids;
  object["all"] = request.all;
  return object.dump() + '\n';
}

// Fits the kinds that take no further members, "session" and "stop"; a "report" needs
// report_request_line.
std::string simple_request_line(std::string_view kind) {
  return Json{{"v", kProtocolVersion}, {"kind", kind}}.dump() + '\n';
}

// Without indentation dump() stays on one line and escapes line breaks inside strings, so the
// final line break is the only one and marks the end of the reply.
std::string reply_line(Json reply) {
  // Texts from the broker may hold any bytes; invalid UTF-8 is replaced, never thrown at.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
}

// Gives the object, not the line: it still has to go through reply_line. A RequestError supplies
// both arguments.
Json error_reply(std::string_view code, std::string_view message) {
  return Json{{"v", kProtocolVersion}, {"kind", "error"}, {"code", code}, {"message", message}};
}

// An error reply also counts as success here, so the caller must look at "kind" before using other
// members.
std::expected<Json, std::string> parse_reply(std::string_view line) {
  Json object = Json::parse(line, nullptr, false, false);
  if (object.is_discarded() || !object.is_object())
    return std::unexpected("the session's answer is not a JSON object");
  const auto version = object.find("v");
  if (version == object.end() || *version != kProtocolVersion) {
    return std::unexpected("the session speaks another protocol version");
  }
  const auto kind = object.find("kind");
  if (kind == object.end() || !kind->is_string()) return std::unexpected("the session's answer has no kind");
  return object;
}

}  // namespace tollvane::cli::session
