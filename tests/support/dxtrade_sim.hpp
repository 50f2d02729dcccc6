#pragma once
// The DXtrade platform simulator (sim/dxtrade_sim.py) as a child process of a test, and
// its control interface: what it received, switching faults and forced failures, reset.
// The control requests go over a plain loopback socket of their own, so the client code
// under test is not needed to check what that code sent.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_process.hpp"

namespace tollvane::test {

// One HTTP request as the simulator received it.
struct SimRequest {
  long seq = 0;
  std::string method;
  std::string path;
  std::string query;                                         // raw, as sent (still percent-encoded)
  std::string target;                                        // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in received order
  std::string body;                                          // the raw bytes
  std::optional<long> status;                                // what the simulator answered

  // Every value of header `name` (case-insensitive), in received order.
  [[nodiscard]] std::vector<std::string> header_values(std::string_view name) const;
};

class DxTradeSim {
 public:
  // Starts /usr/bin/python3 {source_dir}/sim/dxtrade_sim.py --port 0 with `args` and waits
  // for the base URL on its first output line. The simulator's log goes to a temporary
  // file (log_text()). Fails the calling test (and returns null) when it does not start.
  static std::unique_ptr<DxTradeSim> start(const std::string& source_dir,
                                           const std::vector<std::string>& args = {});

  ~DxTradeSim();  // SIGTERM, then waits (SIGKILL after 10 s)
  DxTradeSim(const DxTradeSim&) = delete;
  DxTradeSim& operator=(const DxTradeSim&) = delete;

  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] int port() const { return port_; }

  // The platform HTTP requests received, oldest first; only those for `path` when given.
  std::vector<SimRequest> requests(std::string_view path = {});
  // The last request for `path`; fails the calling test when there is none.
  SimRequest last_request(std::string_view path);

  // POST /__sim/config with `config` ({"faults": {...}, "fail": {...}, ...}).
  void configure(const nlohmann::json& config);
  // Forgets the recordings, rebuilds the scenario's data and clears faults and failures.
  void reset();

  // The simulator's standard error so far (its per-request log lines).
  [[nodiscard]] std::string log_text() const;

  // A raw control request; returns the reply's status and body.
  std::pair<int, std::string> control(std::string_view method, std::string_view target,
                                      std::string_view body = {});

 private:
  DxTradeSim(std::unique_ptr<SimProcess> process, std::string url, int port);

  std::unique_ptr<SimProcess> process_;
  std::string url_;
  int port_;
};

}  // namespace tollvane::test
