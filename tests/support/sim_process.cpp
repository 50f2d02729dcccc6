/*
 * Runs a Python simulator as a child process and ties its lifetime to a SimProcess object. start()
 * opens the log file and the pipe, forks, and hands the child's pid and the pipe's read end to the
 * object. The destructor ends and reaps the child before it removes the log.
 */
#include "sim_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fd_lines.hpp"
#include "text_file.hpp"

namespace tollvane::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kStartTimeoutMs = 30'000;

}  // namespace

std::unique_ptr<SimProcess> SimProcess::start(const std::string& script, const std::vector<std::string>& args,
                                              const std::string& log_prefix) {
  std::string log_path = "/tmp/" + log_prefix + "-XXXXXX";
  const int log_fd = ::mkstemp(log_path.data());
  int pipe_fds[2];
  // Both pipe ends close at exec, but the copy that dup2 makes on standard output does not carry
  // the flag and stays open.
  if (log_fd < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot create the simulator's log file or pipe";
    if (log_fd >= 0) {
      ::close(log_fd);
      ::unlink(log_path.c_str());
    }
    return nullptr;
  }
  // Built before the fork because allocating memory is not allowed between fork and exec here;
  // argv points into these strings, so argv_text must not change after the loop.
  std::vector<std::string> argv_text = {kPython, script};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The simulator dies with the test process.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl ran, no death signal would come; the changed parent pid
    // reveals that.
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
    ::unlink(log_path.c_str());
    ADD_FAILURE() << "fork failed";
    return nullptr;
  }
  return std::unique_ptr<SimProcess>(new SimProcess(pid, pipe_fds[0], std::move(log_path)));
}

SimProcess::SimProcess(pid_t pid, int stdout_fd, std::string log_path)
    : pid_(pid), stdout_fd_(stdout_fd), log_path_(std::move(log_path)) {}

SimProcess::~SimProcess() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int waited_ms = 0; waited_ms < 10'000; waited_ms += 20) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // An error other than EINTR means there is no child left to wait for, so polling on would be
    // pointless.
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

std::string SimProcess::read_line() {
  return test::read_line(stdout_fd_, kStartTimeoutMs);
}

std::string SimProcess::log_text() const {
  return read_text(log_path_);
}

}  // namespace tollvane::test
