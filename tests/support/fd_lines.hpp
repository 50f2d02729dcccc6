#pragma once
// Line-sized reads and whole writes on a pipe or socket, each with a bound, for the test
// helpers that talk to a child process or a control port.

#include <string>
#include <string_view>

namespace tollvane::test {

// One line (without its newline) from `fd` within `timeout_ms`; empty when the peer ended,
// stayed silent or the time ran out.
std::string read_line(int fd, int timeout_ms);

// Sends all of `bytes` on the socket `fd` (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, std::string_view bytes);

}  // namespace tollvane::test
