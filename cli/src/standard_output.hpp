#pragma once
// Reports go to standard output; a report that could not be written (a full disk, a
// closed pipe, /dev/full) must not end as a success.

#include <memory>
#include <streambuf>

namespace tollvane::cli {

// Routes std::cout, while it lives, through a buffer of our own that writes to descriptor 1
// and keeps the reason of the first failed write (a C stream forgets it: after its first
// error it drops the buffered text, and errno is soon overwritten). Line-buffered on a
// terminal, as the C stream is. Make one, before anything is written; its end flushes
// std::cout and gives it back its own buffer, which outlives every later flush.
class StandardOutput {
 public:
  StandardOutput();
  ~StandardOutput();
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;

  // Flushes std::cout. When anything written to standard output was lost, writes "Error
  // writing to standard output: {reason}" to standard error and returns 1 (or `status` when
  // that already reports a failure); otherwise `status`.
  int finish(int status);

  class Buffer;

 private:
  std::unique_ptr<Buffer> buffer_;
  std::streambuf* previous_ = nullptr;
};

}  // namespace tollvane::cli
