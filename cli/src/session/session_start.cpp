#include "session/session_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "session/session_paths.hpp"
#include "session/session_server.hpp"
#include "session/unix_socket.hpp"
#include "tollvane/log.hpp"
#include "tollvane/peer_field.hpp"

namespace tollvane::cli::session {
namespace {

// The descriptor on which a session started in the background tells its starter that it is
// ready ("ready TEXT") or why it failed ("failed TEXT"), one line, then closes it.
constexpr const char* kReadyFdVariable = "TOLLVANE_SESSION_READY_FD";
// Longer than a connect may take with all its own time limits.
constexpr auto kStartWait = std::chrono::seconds(180);
constexpr std::size_t kMaxReadyLine = 4096;

// READY=1 to a service manager, as its notification protocol has it: one datagram to the
// socket NOTIFY_SOCKET names (a path, or an abstract name written with a leading "@").
void notify_service_manager(std::string_view message) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || *target == '\0') return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string_view name(target);
  if (name.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (address.sun_path[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    ++length;  // a path's terminating zero
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&address), length);
}

class ForegroundReadiness : public Readiness {
 public:
  ForegroundReadiness() {
    // Read once and taken out of the environment: nothing the session starts inherits it.
    if (const char* text = std::getenv(kReadyFdVariable)) {
      char* end = nullptr;
      const long fd = std::strtol(text, &end, 10);
      if (end != text && *end == '\0' && fd > 2 && fd < 65536) starter_ = UniqueFd(static_cast<int>(fd));
      ::unsetenv(kReadyFdVariable);
    }
  }

  void ready(std::string_view description) override {
    log::line("Session ready: {}\n", description);
    notify_service_manager(fmt::format("READY=1\nMAINPID={}\n", ::getpid()));
    tell_starter(fmt::format("ready {}\n", description));
  }

  void failed(std::string_view message) override {
    log::line("Session failed: {}\n", message);
    notify_service_manager(fmt::format("STATUS=failed: {}\n", message));
    tell_starter(fmt::format("failed {}\n", message));
  }

 private:
  void tell_starter(const std::string& line) {
    if (!starter_.valid()) return;
    write_all(starter_.get(), line, Clock::now() + std::chrono::seconds(5));
    starter_.reset();
  }

  UniqueFd starter_;
};

// What the starter heard from the session it started: the line, or why there is none.
std::string read_ready_line(int fd, pid_t child) {
  LineReader reader(fd, kMaxReadyLine);
  auto line = reader.read_line(Clock::now() + kStartWait);
  if (line) return *line;
  if (line.error() == ReadError::Timeout) {
    ::kill(child, SIGTERM);  // it was ours to start; a session that never got ready is not left behind
    return fmt::format("failed not ready within {} s",
                       std::chrono::duration_cast<std::chrono::seconds>(kStartWait).count());
  }
  return "failed the session process ended before it was ready";
}

}  // namespace

int run_foreground(const CommandLine& command_line, const Config& config) {
  ForegroundReadiness readiness;
  auto paths = session_paths(command_line.config_path, true);
  if (!paths) {
    readiness.failed(paths.error());
    return 1;
  }
  return run_session_server(config, *paths, readiness);
}

int start_in_background(const CommandLine& command_line) {
  auto paths = session_paths(command_line.config_path, true);
  if (!paths) {
    log::line("Session failed to start: {}\n", paths.error());
    return 1;
  }
  // A session that answers already holds this configuration's socket (its log stays as it is).
  if (auto running = connect_to(paths->socket); running && peer_is_this_user(running->get())) {
    log::line("Session failed to start: a session is already running for {}\n", paths->config.string());
    return 1;
  }
  // Everything the child needs is made before the fork: after it, only exec.
  std::vector<std::string> arguments{"tollvane-cli", "-c", paths->config.string()};
  if (command_line.global.account) {
    arguments.push_back("--account");
    arguments.push_back(*command_line.global.account);
  }
  for (const char* word : {"session", "start", "--foreground"}) arguments.emplace_back(word);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int ready_pipe[2];
  if (::pipe2(ready_pipe, O_CLOEXEC) != 0) {
    log::line("Session failed to start: cannot make a pipe: {}\n", std::strerror(errno));
    return 1;
  }
  UniqueFd ready_read(ready_pipe[0]);
  UniqueFd ready_write(ready_pipe[1]);
  UniqueFd null_input(::open("/dev/null", O_RDWR | O_CLOEXEC));
  UniqueFd log_file(::open(paths->log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!null_input.valid() || !log_file.valid()) {
    log::line("Session failed to start: cannot open {}: {}\n", paths->log.string(), std::strerror(errno));
    return 1;
  }
  const std::string ready_fd_text = fmt::format("{}", ready_write.get());
  ::setenv(kReadyFdVariable, ready_fd_text.c_str(), 1);

  const pid_t child = ::fork();
  if (child == 0) {
    // The session outlives this command and its terminal: its own session, no standard
    // input or output, standard error to its log file.
    ::setsid();
    ::dup2(null_input.get(), STDIN_FILENO);
    ::dup2(null_input.get(), STDOUT_FILENO);
    ::dup2(log_file.get(), STDERR_FILENO);
    ::fcntl(ready_write.get(), F_SETFD, 0);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::unsetenv(kReadyFdVariable);
  if (child < 0) {
    log::line("Session failed to start: cannot start a process: {}\n", std::strerror(errno));
    return 1;
  }
  ready_write.reset();
  const std::string line = read_ready_line(ready_read.get(), child);
  if (line.starts_with("ready ")) {
    std::cout << "Session started: " << text::escape_line(line.substr(6)) << '\n';
    return 0;
  }
  ::waitpid(child, nullptr, WNOHANG);
  const std::string reason = line.starts_with("failed ") ? line.substr(7) : line;
  log::line("Session failed to start: {} (its log: {})\n", reason, paths->log.string());
  return 1;
}

}  // namespace tollvane::cli::session
