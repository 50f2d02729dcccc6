#include "dxtrade_sim.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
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

#include <gtest/gtest.h>

namespace tollvane::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kStartTimeoutMs = 30'000;

// Reads one line from `fd` within the timeout; empty when the process ended or was silent.
std::string read_first_line(int fd, int timeout_ms) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char c = 0;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
}

int port_of(const std::string& url) {
  auto colon = url.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(url.c_str() + colon + 1);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// One HTTP/1.1 exchange with "Connection: close": the whole answer up to end of stream.
std::string http_exchange(int port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && write_all(fd, request)) {
    char buffer[65536];
    while (true) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

std::string decode_chunked(std::string_view body) {
  std::string out;
  while (true) {
    auto line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) break;
    std::size_t size = std::strtoul(std::string(body.substr(0, line_end)).c_str(), nullptr, 16);
    body.remove_prefix(line_end + 2);
    if (size == 0 || body.size() < size) break;
    out.append(body.substr(0, size));
    body.remove_prefix(std::min(body.size(), size + 2));
  }
  return out;
}

std::string decode_base64(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int value = value_of(c);
    if (value < 0) continue;  // padding
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> SimRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [header, value] : headers) {
    if (header.size() == name.size() && ::strncasecmp(header.data(), name.data(), name.size()) == 0)
      values.push_back(value);
  }
  return values;
}

std::unique_ptr<DxTradeSim> DxTradeSim::start(const std::string& source_dir,
                                              const std::vector<std::string>& args) {
  std::string script = source_dir + "/sim/dxtrade_sim.py";
  char log_template[] = "/tmp/tollvane-dxsim-XXXXXX";
  int log_fd = ::mkstemp(log_template);
  int pipe_fds[2];
  if (log_fd < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot create the simulator's log file or pipe";
    return nullptr;
  }
  std::vector<std::string> argv_text = {kPython, script, "--port", "0"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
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
  std::string url = read_first_line(pipe_fds[0], kStartTimeoutMs);
  std::unique_ptr<DxTradeSim> sim(new DxTradeSim(pid, pipe_fds[0], log_template, url, port_of(url)));
  if (url.empty()) {
    ADD_FAILURE() << "the simulator did not start:\n" << sim->log_text();
    return nullptr;
  }
  return sim;
}

DxTradeSim::DxTradeSim(pid_t pid, int stdout_fd, std::string log_path, std::string url, int port)
    : pid_(pid), stdout_fd_(stdout_fd), log_path_(std::move(log_path)), url_(std::move(url)), port_(port) {}

DxTradeSim::~DxTradeSim() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int waited_ms = 0; waited_ms < 10'000; waited_ms += 20) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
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

std::string DxTradeSim::log_text() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::pair<int, std::string> DxTradeSim::control(std::string_view method, std::string_view target,
                                                std::string_view body) {
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  std::string answer = http_exchange(port_, request);
  auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos || answer.size() < 12) return {0, {}};
  int status = std::atoi(answer.c_str() + 9);
  std::string head = answer.substr(0, head_end);
  std::string content = answer.substr(head_end + 4);
  std::string lower_head = head;
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower_head.find("transfer-encoding: chunked") != std::string::npos) content = decode_chunked(content);
  return {status, content};
}

std::vector<SimRequest> DxTradeSim::requests(std::string_view path) {
  std::string target = "/__sim/requests?kind=http";
  if (!path.empty()) target += "&path=" + std::string(path);  // the paths used here need no encoding
  auto [status, body] = control("GET", target);
  std::vector<SimRequest> out;
  nlohmann::json entries = nlohmann::json::parse(body, nullptr, false);
  if (status != 200 || !entries.is_array()) {
    ADD_FAILURE() << "cannot read the simulator's recordings: " << status << " " << body;
    return out;
  }
  for (const auto& entry : entries) {
    SimRequest request;
    request.seq = entry.value("seq", 0L);
    request.method = entry.value("method", "");
    request.path = entry.value("path", "");
    request.query = entry.value("query", "");
    request.target = entry.value("target", "");
    for (const auto& header : entry.at("headers")) request.headers.emplace_back(header.at(0), header.at(1));
    // The raw bytes: the recorder's text form would replace invalid UTF-8.
    request.body = decode_base64(entry.value("body_b64", ""));
    if (entry.contains("status") && entry["status"].is_number()) request.status = entry["status"].get<long>();
    out.push_back(std::move(request));
  }
  return out;
}

SimRequest DxTradeSim::last_request(std::string_view path) {
  auto all = requests(path);
  if (all.empty()) {
    ADD_FAILURE() << "the simulator received no request for " << path;
    return {};
  }
  return all.back();
}

void DxTradeSim::configure(const nlohmann::json& config) {
  auto [status, body] = control("POST", "/__sim/config", config.dump());
  if (status != 200) ADD_FAILURE() << "simulator refused the configuration " << config.dump() << ": " << body;
}

void DxTradeSim::reset() {
  configure({{"faults", nlohmann::json::object()}, {"fail", nlohmann::json::object()}});
  auto [status, body] = control("POST", "/__sim/reset", R"({"world":true})");
  if (status != 200) ADD_FAILURE() << "simulator reset failed: " << body;
}

int closed_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tollvane::test
