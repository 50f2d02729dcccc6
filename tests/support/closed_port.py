"""A loopback port that nothing listens on, for tests of a refused connection."""

import socket


def closed_port() -> int:
    """A TCP port on 127.0.0.1 with nothing listening: the kernel picks a free one for a socket
    that is bound and released again without listening."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
