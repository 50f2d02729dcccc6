"""Atmosphere framing with message-size tracking, and the open push connections.

With X-Atmosphere-TrackMessageSize=true every message the server writes is prefixed with its
length and a "|": "<length>|<message>". The first message of a connection announces the
tracking id, the heartbeat interval and the heartbeat padding: "<uuid>|<interval ms>|X|".
Heartbeats are the padding character alone. Each envelope normally goes in a text frame of
its own.

Every connection has one writer task fed by a queue, so frames from the initial messages, the
heartbeat ticker, REST-triggered updates and the control interface never interleave.
"""

import asyncio
import json
import logging
import socket
import struct
from typing import Awaitable, Callable, Dict, List, Optional

from aiohttp import web

from .config import SimConfig
from .sessions import Session

log = logging.getLogger("dxsim")

HEARTBEAT_PADDING = "X"
ANNOUNCED_HEARTBEAT_MS = 60000
NO_ACCOUNT = object()
CLOSE_GRACE = 3.0  # seconds a server-side close may wait for the client's Close reply

OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_PING = 0x0, 0x1, 0x2, 0x9


def tracked(message: str) -> str:
    """Prefixes a message with its length, as Atmosphere's message-size tracking does."""
    return f"{len(message)}|{message}"


def envelope(message_type: str, body, account_id=NO_ACCOUNT) -> str:
    data = {"type": message_type}
    if account_id is not NO_ACCOUNT:
        data["accountId"] = account_id
    data["body"] = body
    return json.dumps(data, ensure_ascii=False, separators=(",", ":"))


def tracking_frame(tracking_id: str) -> str:
    return tracked(f"{tracking_id}|{ANNOUNCED_HEARTBEAT_MS}|{HEARTBEAT_PADDING}|")


def heartbeat_frame() -> str:
    return tracked(HEARTBEAT_PADDING)


def server_frame(opcode: int, payload: bytes, fin: bool = True) -> bytes:
    """One unmasked WebSocket frame, for the frames aiohttp will not write (fragments)."""
    first = (0x80 if fin else 0) | opcode
    n = len(payload)
    if n < 126:
        header = struct.pack("!BB", first, n)
    elif n < 1 << 16:
        header = struct.pack("!BBH", first, 126, n)
    else:
        header = struct.pack("!BBQ", first, 127, n)
    return header + payload


class PushConnection:
    def __init__(self, conn_id: int, tracking_id: str, session: Session, ws: web.WebSocketResponse,
                 transport: asyncio.Transport, config: SimConfig) -> None:
        self.conn_id = conn_id
        self.tracking_id = tracking_id
        self.session = session
        self.ws = ws
        self.transport = transport
        self.config = config
        self.open = True
        self.closing = False  # a server-side close handshake has started
        self.closed_by: Optional[str] = None
        self._queue: "asyncio.Queue[Callable[[], Awaitable[None]]]" = asyncio.Queue()
        self._writer = asyncio.ensure_future(self._write_loop())
        self._timers: List[asyncio.TimerHandle] = []

    @property
    def account(self) -> Optional[str]:
        return self.session.current_account

    # ----- queueing -----

    def _enqueue(self, op: Callable[[], Awaitable[None]]) -> None:
        if self.open:
            self._queue.put_nowait(op)

    def send_text(self, text: str) -> None:
        if self.config.fault("fragmented") and len(text) >= 3:
            self.send_fragmented(text)
            return
        self._enqueue(lambda: self.ws.send_str(text))

    def send_envelope(self, message_type: str, body, account_id=NO_ACCOUNT) -> None:
        self.send_text(tracked(envelope(message_type, body, account_id)))

    def send_fragmented(self, text: str, parts: int = 3) -> None:
        data = text.encode("utf-8")
        step = max(1, len(data) // parts)
        chunks = [data[i:i + step] for i in range(0, len(data), step)]

        async def write() -> None:
            for n, chunk in enumerate(chunks):
                opcode = OP_TEXT if n == 0 else OP_CONTINUATION
                self.transport.write(server_frame(opcode, chunk, fin=n == len(chunks) - 1))

        self._enqueue(write)

    def send_binary(self, data: bytes) -> None:
        self._enqueue(lambda: self.ws.send_bytes(data))

    def send_ping(self, data: bytes = b"") -> None:
        self._enqueue(lambda: self.ws.ping(data))

    def close(self, code: int = 1000) -> None:
        """A normal WebSocket close after everything queued before it."""
        async def do_close() -> None:
            self.closed_by = self.closed_by or "server"
            self.closing = True
            await self.ws.close(code=code)

        self._enqueue(do_close)

    def reset(self) -> None:
        """Drops the TCP connection with a reset, after everything queued before it."""
        async def do_reset() -> None:
            self.closed_by = self.closed_by or "server"
            sock = self.transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.transport.abort()

        self._enqueue(do_reset)

    def later(self, delay: float, action: Callable[[], None]) -> None:
        self._timers.append(asyncio.get_event_loop().call_later(delay, action))

    # ----- writer -----

    async def _write_loop(self) -> None:
        while True:
            op = await self._queue.get()
            try:
                await op()
            except (ConnectionError, RuntimeError, OSError) as exc:
                log.info("[push %d] write failed: %s", self.conn_id, type(exc).__name__)
                self.mark_closed("server")
                return
            if self.closing:
                return

    def mark_closed(self, by: str) -> None:
        if not self.open:
            return
        self.open = False
        self.closed_by = self.closed_by or by
        for timer in self._timers:
            timer.cancel()

    async def finish(self, by: str) -> None:
        """Ends the connection's writer once the WebSocket is done; a close handshake that the
        server started is let run to its end (its Close frame may not even be written yet)."""
        if self.closing:
            await asyncio.wait({self._writer}, timeout=CLOSE_GRACE)
        self.mark_closed(by)
        self._writer.cancel()

    def stop(self) -> None:
        self.mark_closed("server")
        self._writer.cancel()


class PushHub:
    """All push connections of the run, open and closed, by connection number."""

    def __init__(self) -> None:
        self.connections: Dict[int, PushConnection] = {}
        self._next = 1

    def next_id(self) -> int:
        conn_id = self._next
        self._next += 1
        return conn_id

    def add(self, conn: PushConnection) -> None:
        self.connections[conn.conn_id] = conn

    def open_connections(self) -> List[PushConnection]:
        return [c for c in self.connections.values() if c.open]

    def by_tracking_id(self, tracking_id: str) -> Optional[PushConnection]:
        return next((c for c in self.open_connections() if c.tracking_id == tracking_id), None)

    def for_session(self, session: Session) -> List[PushConnection]:
        return [c for c in self.open_connections() if c.session is session]

    def for_account(self, account_id: Optional[str]) -> List[PushConnection]:
        return [c for c in self.open_connections() if account_id is not None and c.account == account_id]

    def select(self, tracking_id: Optional[str] = None, conn_id: Optional[int] = None) -> List[PushConnection]:
        return [c for c in self.open_connections()
                if (tracking_id is None or c.tracking_id == tracking_id)
                and (conn_id is None or c.conn_id == conn_id)]

    def stop_all(self) -> None:
        for conn in self.connections.values():
            conn.stop()
