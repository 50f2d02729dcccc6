#pragma once
// A simulator from sim/ as a child process of a test: /usr/bin/python3 runs the script, its
// standard output is a pipe on which it announces its addresses, one a line, and its
// standard error goes to a temporary log file. The simulator dies with the test process.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tollvane::test {

class SimProcess {
 public:
  // Starts `python3 {script} {args...}`; `log_prefix` names the log file under /tmp. Fails
  // the calling test (and returns null) when the process cannot be started.
  static std::unique_ptr<SimProcess> start(const std::string& script, const std::vector<std::string>& args,
                                           const std::string& log_prefix);

  ~SimProcess();  // SIGTERM, then waits (SIGKILL after 10 s); removes the log
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The next line the simulator printed, within the start-up bound; empty when it ended or
  // stayed silent.
  std::string read_line();

  // The simulator's standard error so far.
  [[nodiscard]] std::string log_text() const;

 private:
  SimProcess(pid_t pid, int stdout_fd, std::string log_path);

  pid_t pid_;
  int stdout_fd_;
  std::string log_path_;
};

}  // namespace tollvane::test
