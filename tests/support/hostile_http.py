"""A hostile peer on loopback, for end-to-end tests of how the client ends a bad exchange.

Standard library only. `HostileServer` accepts TCP connections on 127.0.0.1 and hands each
one to a behaviour: a function of (connection, server) that reads and writes raw bytes as
it likes (never answer, trickle, close half way, flood). HTTP behaviours for the DXtrade
side are below; another test can pass behaviours of its own (a TWS gateway that goes
silent, say) and reuse the server.

    with HostileServer(silent) as server:
        run the client against server.url ...

Run as a script (`hostile_http.py MODE`) it serves one of the HTTP modes and prints its
URL on the first line, for trying a mode by hand.
"""

import functools
import gzip
import json
import socket
import sys
import threading
import time
from typing import Callable, List, Optional, Tuple

from http_request import receive_request  # a sibling module

# Distinctive values a test looks for in every output stream: none may appear.
SESSION_COOKIE = "SESSION-7f3c9a2e5b1d4c6e8a9b"
CSRF_TOKEN = "csrf-4e1f0a9c-77d2-4b8e-9c3a-5d6e7f8a9b0c"

Behaviour = Callable[[socket.socket, "HostileServer"], None]


class HostileServer:
    """Accepts connections on a free loopback port until closed; one thread per connection."""

    def __init__(self, behaviour: Behaviour):
        self.behaviour = behaviour
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.closed = threading.Event()
        self.requests: List[Tuple[str, str, bytes]] = []  # (method, path, body) as received
        self._lock = threading.Lock()
        self._connections: List[socket.socket] = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def __enter__(self) -> "HostileServer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self.closed.set()
        self.listener.close()
        with self._lock:
            for connection in self._connections:
                try:
                    connection.close()
                except OSError:
                    pass

    def record(self, method: str, path: str, body: bytes) -> None:
        with self._lock:
            self.requests.append((method, path, body))

    def _accept(self) -> None:
        while not self.closed.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self._lock:
                self._connections.append(connection)
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection: socket.socket) -> None:
        try:
            self.behaviour(connection, self)
        except OSError:
            pass  # the client gave up, which is what the tests provoke
        finally:
            try:
                connection.close()
            except OSError:
                pass


# --- HTTP pieces ------------------------------------------------------------------------

def read_request(connection: socket.socket, server: HostileServer) -> Optional[Tuple[str, str, dict, bytes]]:
    """One HTTP/1.1 request, recorded: (method, path, headers with lower-case names, body); None at EOF."""
    request = receive_request(connection)
    if request is not None:
        method, path, _, body = request
        server.record(method, path, body)
    return request


def response(status: str, body: bytes = b"", headers: Optional[List[Tuple[str, str]]] = None,
             length: Optional[int] = None) -> bytes:
    lines = [f"HTTP/1.1 {status}"]
    for name, value in headers or []:
        lines.append(f"{name}: {value}")
    lines.append(f"Content-Length: {len(body) if length is None else length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


START_PAGE = (
    '<!DOCTYPE html><html><head>\n'
    f'<meta name="csrf" content="{CSRF_TOKEN}">\n'
    '</head><body></body></html>\n'
).encode()


def start_page() -> bytes:
    """The platform's start page: a session cookie and the CSRF token."""
    return response("200 OK", START_PAGE, [("Content-Type", "text/html"),
                                           ("Set-Cookie", f"JSESSIONID={SESSION_COOKIE}; Path=/; HttpOnly")])


# --- HTTP behaviours -------------------------------------------------------------------

def silent(connection: socket.socket, server: HostileServer) -> None:
    """Accepts, reads the request and never answers."""
    read_request(connection, server)
    server.closed.wait()


def trickle(connection: socket.socket, server: HostileServer, interval: float = 0.25) -> None:
    """Answers the start page with its headers, then one body byte every `interval` seconds."""
    if read_request(connection, server) is None:
        return
    connection.sendall(response("200 OK", headers=[("Content-Type", "text/html")], length=1_000_000))
    while not server.closed.wait(interval):
        connection.sendall(b"<")


def close_mid_response(connection: socket.socket, server: HostileServer) -> None:
    """Announces 1000 body bytes, sends 10 and closes."""
    if read_request(connection, server) is None:
        return
    connection.sendall(response("200 OK", b"<html><bod", [("Content-Type", "text/html")], length=1000))


def echoing_401(connection: socket.socket, server: HostileServer) -> None:
    """Serves the start page; answers the login with 401 and a body that echoes the request:
    the login body with the credentials, the Cookie header and the CSRF token."""
    while True:
        request = read_request(connection, server)
        if request is None:
            return
        method, path, headers, body = request
        if method == "GET":
            connection.sendall(start_page())
            continue
        echo = json.dumps({"error": "INVALID_CREDENTIALS", "request": body.decode("utf-8", "replace"),
                           "cookie": headers.get("cookie", ""), "csrf": CSRF_TOKEN})
        # The request body itself too, exactly as it came.
        connection.sendall(response("401 Unauthorized", body + b"\n" + echo.encode(),
                                    [("Content-Type", "application/json")]))
        return


@functools.lru_cache(maxsize=None)
def gzip_bomb_body(inflated_mib: int = 64) -> bytes:
    """`inflated_mib` MiB of zeros, gzip-compressed (about 1/1000 of that on the wire).
    Made once, before any client waits for it."""
    return gzip.compress(b"\0" * (inflated_mib << 20), compresslevel=9)


def gzip_bomb(connection: socket.socket, server: HostileServer) -> None:
    """A start page of well under 1 MiB on the wire that inflates to 64 MiB."""
    if read_request(connection, server) is None:
        return
    body = gzip_bomb_body()
    connection.sendall(response("200 OK", body, [("Content-Type", "text/html"), ("Content-Encoding", "gzip")]))
    server.closed.wait()


ESCAPE_BODY = b"\x1b]0;owned-title\x07\x1b[2J\x1b[31mred\x9b2J\xc2\x9b1m tail"


def escape_codes(connection: socket.socket, server: HostileServer) -> None:
    """A failing start page whose body is terminal control sequences."""
    if read_request(connection, server) is None:
        return
    connection.sendall(response("500 Internal Server Error", ESCAPE_BODY, [("Content-Type", "text/plain")]))


FLOOD_BYTES = 20_000_000


@functools.lru_cache(maxsize=None)
def flood_response() -> bytes:
    return response("503 Service Unavailable", b"x" * FLOOD_BYTES, [("Content-Type", "text/plain")])


def flood(connection: socket.socket, server: HostileServer) -> None:
    """A failing start page with a 20 MB body."""
    if read_request(connection, server) is None:
        return
    connection.sendall(flood_response())
    server.closed.wait()


HTTP_MODES = {
    "silent": silent,
    "trickle": trickle,
    "close-mid-response": close_mid_response,
    "echoing-401": echoing_401,
    "gzip-bomb": gzip_bomb,
    "escape-codes": escape_codes,
    "flood": flood,
}


def main(argv: List[str]) -> int:
    if len(argv) != 2 or argv[1] not in HTTP_MODES:
        print(f"usage: {argv[0]} {{{','.join(HTTP_MODES)}}}", file=sys.stderr)
        return 2
    with HostileServer(HTTP_MODES[argv[1]]) as server:
        print(server.url, flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
