/*
 * Starts the simulator process, learns its two addresses from its output and then steers it with
 * one-line text commands. control() carries each command, and the query and wait methods format
 * their command, pass it through control() and pick the result out of the JSON. An answer that is
 * not an object becomes an empty list, false or 0, so callers need no error handling of their own.
 */
#include "ib_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fd_lines.hpp"

namespace tollvane::test {
namespace {

bool split_address(const std::string& address, std::string& host, int& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = std::atoi(address.c_str() + colon + 1);
  return port > 0;
}

}  // namespace

std::unique_ptr<IbSim> IbSim::start(const std::string& source_dir, const std::vector<std::string>& args) {
  std::vector<std::string> sim_args = {"--port", "0", "--control-port", "0"};
  sim_args.insert(sim_args.end(), args.begin(), args.end());
  auto process = SimProcess::start(source_dir + "/sim/ib_gateway_sim.py", sim_args, "tollvane-ibsim");
  if (!process) return nullptr;
  std::unique_ptr<IbSim> sim(new IbSim(std::move(process)));
  // The order matters: the gateway's address is the first line and the control port's the second.
  // An empty line fails split_address(), which is how a failed start is noticed.
  sim->address_ = sim->process_->read_line();
  const std::string control_address = sim->process_->read_line();
  std::string gateway_host;
  int gateway_port = 0;
  if (!split_address(sim->address_, gateway_host, gateway_port) ||
      !split_address(control_address, sim->control_host_, sim->control_port_)) {
    ADD_FAILURE() << "the IB gateway simulator did not start:\n" << sim->log_text();
    return nullptr;
  }
  return sim;
}

IbSim::IbSim(std::unique_ptr<SimProcess> process) : process_(std::move(process)) {}

IbSim::~IbSim() = default;

// Opens a new connection for each command, so no state carries over between calls. A refused
// connection, a failed send and a missing answer all leave `answer` empty and fail the test.
nlohmann::json IbSim::control(std::string_view command) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(control_port_));
  ::inet_pton(AF_INET, control_host_.c_str(), &address.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send_all(fd, std::string(command) + "\n")) {
    // A wait command may take its whole time-out before it answers.
    answer = read_line(fd, 120'000);
  }
  ::close(fd);
  if (answer.empty()) {
    ADD_FAILURE() << "the simulator's control port gave no answer to " << command;
    return nullptr;
  }
  // Text that is not JSON yields a discarded value instead of an exception; is_object() is false
  // for it.
  return nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
}

std::vector<nlohmann::json> IbSim::records(std::string_view message, long since) {
  const auto answer = control(fmt::format("records {} {}", since, message));
  std::vector<nlohmann::json> out;
  // The contains() check is needed because operator[] on a const object must not be used with an
  // absent key.
  if (answer.is_object() && answer.contains("records")) {
    for (const auto& record : answer["records"]) out.push_back(record);
  }
  return out;
}

bool IbSim::wait(std::string_view message, int count, double timeout_s, long since) {
  // With count 2, 2.5 seconds and since 7 this sends "wait PLACE_ORDER 2 2.5 7".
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
  return process_->log_text();
}

Config ibkr_config(const IbSim& sim, std::optional<std::string> account_id, bool allow_live) {
  Config config;
  config.broker.broker_type = BrokerType::Ibkr;
  // The .invalid domain is reserved and never resolves, so a stray HTTP request cannot reach a
  // real host.
  config.broker.base_url = "https://unused.invalid";
  config.broker.gateway_address = sim.address();
  config.account.id = std::move(account_id);
  config.account.allow_live = allow_live;
  return config;
}

std::vector<std::string> fields_of(const nlohmann::json& record) {
  std::vector<std::string> fields;
  if (record.is_object() && record.contains("fields")) {
    // get() throws when a field is not a JSON string; a record without fields gives an empty list.
    for (const auto& field : record["fields"]) fields.push_back(field.get<std::string>());
  }
  return fields;
}

}  // namespace tollvane::test
