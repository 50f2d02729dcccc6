/*
 * Reaches the running session of a configuration over its socket, sends one request line, reads
 * one reply line and turns that into output and an exit status. connect_to_session finds the
 * session and checks who listens, exchange carries the request and its answer, and ask_session
 * joins the two for the status and stop actions. report_through_session returns none when there is
 * no session to ask or when the session refuses with "other_account"; other failures after the
 * request was sent end the command with status 1 instead of a second, direct attempt.
 */
#include "session/session_client.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/common.hpp"
#include "report_output.hpp"
#include "session/protocol.hpp"
#include "session/session_paths.hpp"
#include "session/session_start.hpp"
#include "session/unix_socket.hpp"
#include "tollvane/log.hpp"
#include "tollvane/number_text.hpp"
#include "tollvane/peer_field.hpp"

namespace tollvane::cli::session {
namespace {

// A report waits for the session's first connection at most two minutes; this is longer.
constexpr auto kAnswerWait = std::chrono::seconds(150);
// Bounds the sending of a request. ask_session also uses it as the wait for the answer, since
// status and stop, unlike a report, do not wait for the first connection.
constexpr auto kSendWait = std::chrono::seconds(5);
constexpr auto kStopWait = std::chrono::seconds(20);

// Owns the connected socket and keeps the paths beside it, because callers still need the
// configuration path to show and the socket path to probe.
struct Connection {
  UniqueFd fd;
  SessionPaths paths;
};

// The running session of this configuration, connected; none when there is none.
std::optional<Connection> connect_to_session(const std::optional<std::filesystem::path>& config_file,
                                             bool warn) {
  // With create false a question never makes the directory. A missing directory comes back as an
  // empty error text, which stays silent below; a directory that fails its check is warned about.
  auto paths = session_paths(config_file, false);
  if (!paths) {
    if (warn && !paths.error().empty()) log::line("warning: not using a session: {}\n", paths.error());
    return std::nullopt;
  }
  auto fd = connect_to(paths->socket);
  // A failed connect counts as no session, whatever its cause, and is not warned about.
  if (!fd) return std::nullopt;
  // Who listens there is checked too: only a process of this user may answer for the account.
  if (!peer_is_this_user(fd->get())) {
    if (warn) log::line("warning: not using a session: {} belongs to another user\n", paths->socket.string());
    return std::nullopt;
  }
  return Connection{std::move(*fd), std::move(*paths)};
}

// The error of a command whose session went away or would not answer.
int fail(std::string_view message) {
  log::line("error: {}\n", message);
  return 1;
}

// The send and the answer have separate deadlines, the second counted from the end of the send: a
// report can take up to 5 + 150 = 155 s. The error is a whole message, ready for fail.
std::expected<Json, std::string> exchange(int fd, const std::string& request, Clock::duration wait) {
  if (!write_all(fd, request, Clock::now() + kSendWait)) {
    return std::unexpected("the session ended before it answered");
  }
  LineReader reader(fd, kMaxReplyBytes);
  auto line = reader.read_line(Clock::now() + wait);
  if (!line) {
    switch (line.error()) {
      case ReadError::Timeout:
        return std::unexpected(fmt::format("the session did not answer within {} s",
                                           std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
      case ReadError::TooLong:
        return std::unexpected("the session's answer is too long");
      // Listed instead of a default, so that the compiler can warn when ReadError gains a value.
      case ReadError::Closed:
      case ReadError::Failed:
      case ReadError::Stopped:
        break;
    }
    return std::unexpected("the session ended before it answered");
  }
  return parse_reply(*line);
}

// Uses the reply's own message, or "failed" without one. The code "stopped" replaces that message,
// while "reconnecting" keeps it and adds what the user can do.
std::string error_text(const Json& reply) {
  const auto message = reply.find("message");
  std::string text = message != reply.end() && message->is_string() ? message->get<std::string>() : "failed";
  if (reply.value("code", "") == "stopped") return "the session was stopped before it answered";
  if (reply.value("code", "") == "reconnecting") text += "; try again, or run the command with --no-session";
  return text;
}

// A string member, or none when absent or of another type.
std::optional<std::string> text_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The running session's answer to a request of `request_kind`, which must be of
// `answer_kind`; otherwise the command's exit status, its reason already said.
struct Answered {
  Connection connection;
  Json reply;
};
// No session is told on standard output, a failed exchange through fail; both give status 1, so
// callers only pass the error on.
std::expected<Answered, int> ask_session(const CommandLine& command_line, const char* request_kind,
                                         const char* answer_kind) {
  auto connection = connect_to_session(command_line.config_path, true);
  if (!connection) {
    std::cout << "no session running\n";
    return std::unexpected(1);
  }
  auto reply = exchange(connection->fd.get(), simple_request_line(request_kind), kSendWait);
  if (!reply) return std::unexpected(fail(reply.error()));
  // parse_reply has already made sure of a string "kind". A reply of another kind is read as an
  // error, even when it carries no message.
  if ((*reply)["kind"] != answer_kind) return std::unexpected(fail(error_text(*reply)));
  return Answered{std::move(*connection), std::move(*reply)};
}

int show_status(const CommandLine& command_line) {
  auto answered = ask_session(command_line, "session", "session");
  if (!answered) return answered.error();
  const Connection& connection = answered->connection;
  const Json& reply = answered->reply;
  if (command_line.global.json) {
    // A copy, since the reply is const here; the two members of the protocol's envelope are not
    // part of the shown status.
    Json shown = reply;
    shown.erase("v");
    shown.erase("kind");
    print_json(shown, std::cout);
    return 0;
  }
  // Null, absent and non-integer members all give none, so a session that is not connected yet
  // still prints a full table, with "-" in the gaps.
  const auto number = [&](const char* name) -> std::optional<std::int64_t> {
    const auto found = reply.find(name);
    if (found == reply.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
  };
  std::cout << "Session:         " << text::escape_line(connection.paths.config.string()) << '\n';
  std::cout << "Broker:          " << text::escape_line(text_member(reply, "broker").value_or("-")) << '\n';
  std::cout << "Account:         " << text::escape_line(text_member(reply, "account").value_or("-")) << '\n';
  std::cout << "Connection:      " << text::escape_line(text_member(reply, "link").value_or("-")) << '\n';
  const auto since = number("connectedSince");
  std::cout << "Connected since: " << (since ? local_time_text(*since) : "-") << '\n';
  const auto age = number("lastEventAgeMs");
  std::cout << "Last event:      "
            << (age ? text::seconds_text(std::chrono::milliseconds(*age)) + " ago" : "-") << '\n';
  std::cout << "Clients served:  " << number("clientsServed").value_or(0) << '\n';
  // The connection asking is one of those attached.
  std::cout << "Clients now:     " << std::max<std::int64_t>(number("clientsAttached").value_or(1) - 1, 0)
            << '\n';
  const auto idle = number("idleLimitS");
  std::cout << "Idle limit:      " << (idle ? fmt::format("{} s", *idle) : "off") << '\n';
  std::cout << "Process:         " << number("pid").value_or(0) << '\n';
  return 0;
}

// The "stopping" reply only acknowledges the request. The session closes its listener afterwards,
// so the end is found by connecting again until that fails.
int stop_session(const CommandLine& command_line) {
  auto answered = ask_session(command_line, "stop", "stopping");
  if (!answered) return answered.error();
  const Connection& connection = answered->connection;
  // Stopped once nobody listens at the socket any more.
  const auto deadline = Clock::now() + kStopWait;
  while (Clock::now() < deadline) {
    // A probe that succeeds is closed at the end of its turn; it sends nothing.
    auto probe = connect_to(connection.paths.socket);
    if (!probe) {
      log::progress("Session stopped.\n");
      return 0;
    }
    // Keeps the loop from spinning: at most about 400 probes fit into the 20 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(fmt::format("the session did not end within {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(kStopWait).count()));
}

}  // namespace

std::optional<int> report_through_session(const CommandLine& command_line, const Config& config) {
  if (!is_report(command_line.command) || command_line.global.no_session) return std::nullopt;
  auto connection = connect_to_session(command_line.config_path, true);
  if (!connection) return std::nullopt;
  // The account goes along as configured; the session compares it with its own configured one and
  // does not look it up.
  ReportRequest request{.command = command_line.command,
                        .account = config.account.id,
                        .json = command_line.global.json,
                        .ids = command_line.arguments.orders_ids,
                        .all = command_line.arguments.orders_all};
  auto reply = exchange(connection->fd.get(), report_request_line(request), kAnswerWait);
  if (!reply) return fail(reply.error());
  const std::string kind = (*reply)["kind"];
  // The one error reply that leads back to a direct connection: the session runs, but for another
  // account.
  if (kind == "error" && reply->value("code", "") == "other_account") return std::nullopt;
  if (kind != "report")
    return fail(kind == "error" ? error_text(*reply) : "the session gave an unknown answer");

  // Standard error is replayed before the report. Entries of the wrong shape are skipped, so one
  // bad entry does not cost the user the report.
  const auto stderr_lines = reply->find("stderr");
  if (stderr_lines != reply->end() && stderr_lines->is_array()) {
    for (const Json& line : *stderr_lines) {
      // The contains test has to come first: on a const object, operator[] with a missing key is
      // undefined behaviour.
      if (!line.is_object() || !line.contains("text") || !line["text"].is_string()) continue;
      const std::string text = line["text"];
      line.value("progress", false) ? log::write_progress(text) : log::write_stderr(text);
    }
  }
  if (const auto out = text_member(*reply, "stdout")) std::cout << *out;
  std::cout.flush();
  const auto exit = reply->find("exit");
  // A reply without an integer exit status counts as a failure.
  return exit != reply->end() && exit->is_number_integer() ? exit->get<int>() : 1;
}

int run_session_command(const CommandLine& command_line, const Config& config) {
  const std::string& action = command_line.args.session_action;
  // Any action other than "status" and "stop" ends up in the start branch below.
  if (action == "status") return show_status(command_line);
  if (action == "stop") return stop_session(command_line);
  return command_line.args.session_foreground ? run_foreground(command_line, config)
                                              : start_in_background(command_line);
}

}  // namespace tollvane::cli::session
