#include "tui/wake_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tollvane::cli::tui {

WakePipe::WakePipe() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

WakePipe::~WakePipe() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void WakePipe::wake() {
  if (pending_.exchange(true)) return;  // one byte in the pipe is enough
  const char byte = 'w';
  [[maybe_unused]] ssize_t ignored = ::write(fds_[1], &byte, 1);
}

void WakePipe::drain() {
  char buffer[64];
  while (::read(fds_[0], buffer, sizeof buffer) > 0) {
  }
  // Only now: a wake that came while the pipe was being emptied may have had its byte read
  // here, and with the flag cleared first it would have left the flag set and the pipe
  // empty, so that no later wake wrote a byte and the screen never heard of news again.
  // Cleared after the reads, a wake in between skips its byte, but its news was posted
  // before it and the caller looks at the news next.
  pending_.store(false);
}

}  // namespace tollvane::cli::tui
