#pragma once
// A loopback port that nothing listens on, for tests of a refused connection.

namespace tollvane::test {

// A TCP port on 127.0.0.1 with nothing listening on it: the kernel picks a free one for a
// socket that is bound and closed again without listening.
int closed_loopback_port();

}  // namespace tollvane::test
