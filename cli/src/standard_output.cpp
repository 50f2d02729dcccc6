/*
 * Collects what std::cout writes in an 8192-byte buffer and passes it to a descriptor with plain
 * write calls. overflow, xsputn and sync empty the buffer through drain, which records the first
 * errno; from then on text is dropped and nothing more is written. finish reads that errno after a
 * last flush, so it must run after the final report; the destructor flushes too but reports
 * nothing.
 */
#include "standard_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>

#include "tollvane/log.hpp"

namespace tollvane::cli {

class StandardOutput::Buffer final : public std::streambuf {
 public:
  explicit Buffer(int fd) : fd_(fd), line_buffered_(::isatty(fd) == 1) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

  // The errno of the first failed write; 0 while none failed.
  [[nodiscard]] int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    // An eof argument asks only for a flush; not_eof turns it into a value that does not read as
    // failure.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    if (line_buffered_ && traits_type::to_char_type(ch) == '\n' && !drain()) return traits_type::eof();
    return ch;
  }

  std::streamsize xsputn(const char* data, std::streamsize count) override {
    std::streamsize done = 0;
    while (done < count) {
      if (pptr() == epptr() && !drain()) return done;
      const std::streamsize room = epptr() - pptr();
      // 10,000 bytes into an empty buffer go as 8192, a drain, then 1808.
      const std::streamsize piece = std::min(room, count - done);
      traits_type::copy(pptr(), data + done, static_cast<std::size_t>(piece));
      pbump(static_cast<int>(piece));
      done += piece;
    }
    if (line_buffered_ &&
        std::string_view(data, static_cast<std::size_t>(count)).find('\n') != std::string_view::npos) {
      if (!drain()) return count;  // taken, but lost: the error is kept for the end
    }
    return count;
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  // Writes out the buffered text; false once any write has failed (the text is dropped).
  bool drain() {
    std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    while (!pending.empty() && error_ == 0) {
      ssize_t written = ::write(fd_, pending.data(), pending.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        break;
      }
      pending.remove_prefix(static_cast<std::size_t>(written));
    }
    // Reset after a failure too, so the buffer has room again.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0;
  }

  int fd_;
  bool line_buffered_;
  int error_ = 0;
  std::array<char, 8192> buffer_{};
};

StandardOutput::StandardOutput() : buffer_(std::make_unique<Buffer>(STDOUT_FILENO)) {
  previous_ = std::cout.rdbuf(buffer_.get());
}

StandardOutput::~StandardOutput() {
  std::cout.flush();
  // std::cout must let go of the buffer before buffer_ is destroyed, which happens after this
  // body.
  std::cout.rdbuf(previous_);
}

int StandardOutput::finish(int status) {
  std::cout.flush();
  const int error = buffer_->error();
  if (error == 0 && std::cout.good()) return status;
  const std::string reason = error != 0 ? std::system_category().message(error) : "write error";
  log::line("Error writing to standard output: {}\n", reason);
  // A status of 2 stays 2; 0 becomes 1.
  return status != 0 ? status : 1;
}

}  // namespace tollvane::cli
