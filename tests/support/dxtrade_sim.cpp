/*
 * Runs the simulator script as a child process and drives it over HTTP for tests. start learns the
 * port from the URL the child prints; after that control sends each request on a fresh loopback
 * connection, and requests, configure and reset are built on it. Recorded requests come back as
 * JSON with base64 bodies. Problems are mostly reported as non-fatal gtest failures, so callers
 * still get a value and the test runs on.
 */
#include "dxtrade_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "fd_lines.hpp"

namespace tollvane::test {
namespace {

int port_of(const std::string& url) {
  auto colon = url.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(url.c_str() + colon + 1);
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
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && send_all(fd, request)) {
    char buffer[65536];
    while (true) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      // End of stream and a receive error both end the loop, so the answer may be cut short. A
      // failed connect or send leaves it empty, which control reports as status 0.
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
    // The size line is hexadecimal, so "1a" means 26 bytes. strtoul stops at the first other
    // character, which skips a chunk extension after a semicolon.
    std::size_t size = std::strtoul(std::string(body.substr(0, line_end)).c_str(), nullptr, 16);
    body.remove_prefix(line_end + 2);
    // Size 0 marks the last chunk. A chunk with fewer bytes than announced is dropped whole, and
    // what was decoded before it is returned.
    if (size == 0 || body.size() < size) break;
    out.append(body.substr(0, size));
    // The extra 2 skips the line end after the chunk data. The min keeps the removal within the
    // text when that line end is absent, as removing more than is there is undefined.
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
    // Each character adds 6 bits, and a byte is taken from the top as soon as 8 are waiting. For
    // "TWE=" the values are 19, 22 and 4: after two characters 12 bits are held and the upper 8
    // give 77, "M"; the third leaves 10 bits and gives 97, "a". The last 2 bits are discarded.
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
    // Equal lengths are checked first because strncasecmp compares only the given count, and would
    // otherwise accept a longer header that merely starts with the name.
    if (header.size() == name.size() && ::strncasecmp(header.data(), name.data(), name.size()) == 0)
      values.push_back(value);
  }
  return values;
}

std::unique_ptr<DxTradeSim> DxTradeSim::start(const std::string& source_dir,
                                              const std::vector<std::string>& args) {
  std::vector<std::string> sim_args = {"--port", "0"};
  sim_args.insert(sim_args.end(), args.begin(), args.end());
  auto process = SimProcess::start(source_dir + "/sim/dxtrade_sim.py", sim_args, "tollvane-dxsim");
  if (!process) return nullptr;
  // Port 0 asks for a free port, so the real one is known only from this line. An empty line is
  // taken as a failed start, and the child's log goes into the failure message.
  std::string url = process->read_line();
  if (url.empty()) {
    ADD_FAILURE() << "the simulator did not start:\n" << process->log_text();
    return nullptr;
  }
  const int port = port_of(url);
  return std::unique_ptr<DxTradeSim>(new DxTradeSim(std::move(process), std::move(url), port));
}

DxTradeSim::DxTradeSim(std::unique_ptr<SimProcess> process, std::string url, int port)
    : process_(std::move(process)), url_(std::move(url)), port_(port) {}

DxTradeSim::~DxTradeSim() = default;

std::string DxTradeSim::log_text() const {
  return process_->log_text();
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
  // "HTTP/1.1 200" is 12 characters long with the status code at offset 9, so a shorter answer has
  // no code to read.
  if (head_end == std::string::npos || answer.size() < 12) return {0, {}};
  int status = std::atoi(answer.c_str() + 9);
  std::string head = answer.substr(0, head_end);
  std::string content = answer.substr(head_end + 4);
  std::string lower_head = head;
  // Header names are case-insensitive, so the search for the chunked encoding runs on a lowered
  // copy.
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower_head.find("transfer-encoding: chunked") != std::string::npos) content = decode_chunked(content);
  return {status, content};
}

std::vector<SimRequest> DxTradeSim::requests(std::string_view path) {
  std::string target = "/__sim/requests?kind=http";
  if (!path.empty()) target += "&path=" + std::string(path);  // the paths used here need no encoding
  auto [status, body] = control("GET", target);
  std::vector<SimRequest> out;
  // With exceptions turned off, a body that is not JSON parses to a discarded value. That is not
  // an array, so it ends in the failure below.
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
    // A recording without a numeric status keeps the default of SimRequest.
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
  // Relies on the simulator listing its recordings oldest first.
  return all.back();
}

void DxTradeSim::configure(const nlohmann::json& config) {
  auto [status, body] = control("POST", "/__sim/config", config.dump());
  if (status != 200) ADD_FAILURE() << "simulator refused the configuration " << config.dump() << ": " << body;
}

void DxTradeSim::reset() {
  // Empty objects are sent for both fault settings before the world is reset. The second request
  // goes out even if the first is refused, and each reports its own failure.
  configure({{"faults", nlohmann::json::object()}, {"fail", nlohmann::json::object()}});
  auto [status, body] = control("POST", "/__sim/reset", R"({"world":true})");
  if (status != 200) ADD_FAILURE() << "simulator reset failed: " << body;
}

}  // namespace tollvane::test
