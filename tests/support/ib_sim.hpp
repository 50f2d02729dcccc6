#pragma once
// The IB gateway simulator (sim/ib_gateway_sim.py) as a child process of a test, with its
// control port: what the gateway received, fault switches, order fills and status changes,
// dropping connections. The control commands travel over a loopback socket of their own,
// so a test never needs the client under test to see what that client sent.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_process.hpp"
#include "tollvane/config.hpp"

namespace tollvane::test {

class IbSim {
 public:
  // Starts /usr/bin/python3 {source_dir}/sim/ib_gateway_sim.py on free ports with `args`
  // (e.g. {"--scenario", "live-only"}) and waits for its two address lines. The
  // simulator's log goes to a temporary file (log_text()). Fails the calling test (and
  // returns null) when it does not start.
  static std::unique_ptr<IbSim> start(const std::string& source_dir,
                                      const std::vector<std::string>& args = {});

  ~IbSim();  // SIGTERM, then waits (SIGKILL after 10 s)
  IbSim(const IbSim&) = delete;
  IbSim& operator=(const IbSim&) = delete;

  // The gateway's "127.0.0.1:PORT".
  [[nodiscard]] const std::string& address() const { return address_; }

  // One control command; its one-line JSON answer (null when the port did not answer).
  nlohmann::json control(std::string_view command);
  // The received messages named `message` (a name such as "PLACE_ORDER", or all when
  // empty), oldest first, from sequence number `since` on.
  std::vector<nlohmann::json> records(std::string_view message = {}, long since = 0);
  // Waits until `count` records of `message` (from `since` on) exist; false on time-out.
  bool wait(std::string_view message, int count = 1, double timeout_s = 10, long since = 0);
  // Waits until `count` connection events `name` ("closed", "started", ...) exist.
  bool wait_event(std::string_view name, int count = 1, double timeout_s = 10, long since = 0);
  // The "stats" answer.
  nlohmann::json stats();
  // The newest sequence number so far; records after it have larger numbers.
  long seq();

  // The simulator's standard error so far.
  [[nodiscard]] std::string log_text() const;

 private:
  explicit IbSim(std::unique_ptr<SimProcess> process);

  std::unique_ptr<SimProcess> process_;
  std::string address_;
  std::string control_host_;
  int control_port_ = 0;
};

// A configuration for the Interactive Brokers back end at the simulator's address.
Config ibkr_config(const IbSim& sim, std::optional<std::string> account_id = std::nullopt,
                   bool allow_live = false);

// The text fields of a received message (field 0 is the message id).
std::vector<std::string> fields_of(const nlohmann::json& record);

}  // namespace tollvane::test
