#include "ib_sim.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tollvane::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kStartTimeoutMs = 30'000;

// Reads one line from `fd` within the timeout; empty when the peer ended or was silent.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
}

bool split_address(const std::string& address, std::string& host, int& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = std::atoi(address.c_str() + colon + 1);
  return port > 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

std::unique_ptr<IbSim> IbSim::start(const std::string& source_dir, const std::vector<std::string>& args) {
  const std::string script = source_dir + "/sim/ib_gateway_sim.py";
  char log_template[] = "/tmp/tollvane-ibsim-XXXXXX";
  const int log_fd = ::mkstemp(log_template);
  int pipe_fds[2];
  if (log_fd < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot create the simulator's log file or pipe";
    return nullptr;
  }
  std::vector<std::string> argv_text = {kPython, script, "--port", "0", "--control-port", "0"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The simulator dies with the test process.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execv(kPython, argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ::close(log_fd);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ADD_FAILURE() << "fork failed";
    return nullptr;
  }
  std::unique_ptr<IbSim> sim(new IbSim(pid, pipe_fds[0], log_template));
  sim->address_ = read_line(pipe_fds[0], kStartTimeoutMs);
  const std::string control_address = read_line(pipe_fds[0], kStartTimeoutMs);
  std::string gateway_host;
  int gateway_port = 0;
  if (!split_address(sim->address_, gateway_host, gateway_port) ||
      !split_address(control_address, sim->control_host_, sim->control_port_)) {
    ADD_FAILURE() << "the IB gateway simulator did not start:\n" << sim->log_text();
    return nullptr;
  }
  return sim;
}

IbSim::IbSim(pid_t pid, int stdout_fd, std::string log_path)
    : pid_(pid), stdout_fd_(stdout_fd), log_path_(std::move(log_path)) {}

IbSim::~IbSim() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int waited_ms = 0; waited_ms < 10'000; waited_ms += 20) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  ::close(stdout_fd_);
  ::unlink(log_path_.c_str());
}

nlohmann::json IbSim::control(std::string_view command) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(control_port_));
  ::inet_pton(AF_INET, control_host_.c_str(), &address.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      write_all(fd, std::string(command) + "\n")) {
    // A wait command may take its whole time-out before it answers.
    answer = read_line(fd, 120'000);
  }
  ::close(fd);
  if (answer.empty()) {
    ADD_FAILURE() << "the simulator's control port gave no answer to " << command;
    return nullptr;
  }
  return nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
}

std::vector<nlohmann::json> IbSim::records(std::string_view message, long since) {
  const auto answer = control(fmt::format("records {} {}", since, message));
  std::vector<nlohmann::json> out;
  if (answer.is_object() && answer.contains("records")) {
    for (const auto& record : answer["records"]) out.push_back(record);
  }
  return out;
}

bool IbSim::wait(std::string_view message, int count, double timeout_s, long since) {
  const auto answer = control(fmt::format("wait {} {} {} {}", message, count, timeout_s, since));
  return answer.is_object() && answer.value("ok", false);
}

bool IbSim::wait_event(std::string_view name, int count, double timeout_s, long since) {
  const auto answer = control(fmt::format("wait-event {} {} {} {}", name, count, timeout_s, since));
  return answer.is_object() && answer.value("ok", false);
}

nlohmann::json IbSim::stats() {
  return control("stats");
}

long IbSim::seq() {
  const auto answer = stats();
  return answer.is_object() ? answer.value("seq", 0L) : 0L;
}

std::string IbSim::log_text() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Config ibkr_config(const IbSim& sim, std::optional<std::string> account_id, bool allow_live) {
  Config config;
  config.broker.broker_type = BrokerType::Ibkr;
  config.broker.base_url = "https://unused.invalid";
  config.broker.gateway_address = sim.address();
  config.account.id = std::move(account_id);
  config.account.allow_live = allow_live;
  return config;
}

std::vector<std::string> fields_of(const nlohmann::json& record) {
  std::vector<std::string> fields;
  if (record.is_object() && record.contains("fields")) {
    for (const auto& field : record["fields"]) fields.push_back(field.get<std::string>());
  }
  return fields;
}

}  // namespace tollvane::test
