"""Reading one HTTP/1.1 request off a raw socket, for the hostile test peers (standard
library only, so that a peer runs as a plain script)."""

import socket
from typing import Optional, Tuple


def receive_request(conn: socket.socket) -> Optional[Tuple[str, str, dict, bytes]]:
    """One request: (method, target, headers with lower-case names, body); None when the
    client closes before the end of the head. A body cut short is returned as far as it came."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return method, target, headers, rest[:length]
