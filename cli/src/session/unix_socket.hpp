#pragma once
// The Unix stream sockets of the local session: listening and connecting, the peer's uid,
// and line-wise reads and whole writes, each with a size bound and a deadline.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tollvane::cli::session {

// Owns one descriptor; closes it at the end.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

// A listening socket at `path` with mode 0600 (made so from the start: no moment in which
// another user could connect). A file already at `path` is replaced; the caller holds the
// lock that makes it stale.
std::expected<UniqueFd, std::string> listen_at(const std::filesystem::path& path);

// Connected to the socket at `path`, or the errno of the failure (ENOENT, ECONNREFUSED: no
// one listens). Never blocks: a listener whose queue is full answers EAGAIN.
std::expected<UniqueFd, int> connect_to(const std::filesystem::path& path);

// The uid of the process at the other end, as the kernel recorded it when the connection
// was made (SO_PEERCRED); none when the kernel does not say.
std::optional<uid_t> peer_uid(int fd);

// Whether the other end runs as `uid` (this process's effective uid by default).
bool peer_is(int fd, uid_t uid);
bool peer_is_this_user(int fd);

enum class ReadError {
  Closed,   // the other end closed the connection before a whole line
  TooLong,  // no line break within the size limit
  Timeout,  // no whole line before the deadline
  Stopped,  // `stop_fd` became readable
  Failed,   // the socket failed
};

// Reads lines from one socket or pipe. Bytes after a line stay for the next call.
class LineReader {
 public:
  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

  // The next line without its line break. Waits at most until `deadline`, and no longer
  // than until `stop_fd` (when not -1) is readable.
  std::expected<std::string, ReadError> read_line(Clock::time_point deadline, int stop_fd = -1);

 private:
  int fd_;
  std::size_t max_line_;
  std::string buffer_;
};

// Writes all of `text`, waiting for room at most until `deadline`. False when the other
// end is gone, the deadline passed or the socket failed. Never raises SIGPIPE.
bool write_all(int fd, std::string_view text, Clock::time_point deadline);

}  // namespace tollvane::cli::session
