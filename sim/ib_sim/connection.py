"""One client connection: ordered sending, closing, and the message-rate meter."""

from __future__ import annotations

import asyncio
import collections
import socket
import struct
import sys

from .wire import frame

_CLOSE = object()
LINGER = 2.0  # seconds an orderly close waits for the client to close its side


def log(text: str) -> None:
    print(f"[ib-sim] {text}", file=sys.stderr, flush=True)


class RateMeter:
    """Counts messages in a rolling one-second window and keeps the maximum seen."""

    def __init__(self):
        self._arrivals: collections.deque[float] = collections.deque()
        self.max_rate = 0

    def add(self, now: float, count: bool = True) -> int:
        """Count a message at `now` (or, with count=False, only look) and
        return how many fall in the second up to `now`."""
        if count:
            self._arrivals.append(now)
        while self._arrivals and now - self._arrivals[0] >= 1.0:
            self._arrivals.popleft()
        rate = len(self._arrivals)
        self.max_rate = max(self.max_rate, rate)
        return rate


class ClientConnection:
    """Sends framed messages strictly in order through one writer task, so a
    close requested after some messages happens only once they are written."""

    def __init__(self, number: int, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                 fragment: callable):
        self.number = number
        self.reader = reader
        self.writer = writer
        self.client_id: int | None = None
        self.server_version = 0
        self.started = False
        self.closed = False
        self.closing = False  # a close waits behind queued messages
        self.close_reason = ""
        self.rate = RateMeter()  # arrivals
        self.handled = RateMeter()  # requests let through under +PACEAPI
        self.paced_by_server = False
        self.summary_requests: set[int] = set()
        self.positions_active = False
        self.pnl_tasks: dict[int, asyncio.Task] = {}
        self._fragment = fragment
        self._queue: asyncio.Queue = asyncio.Queue()
        self._sender = asyncio.get_running_loop().create_task(self._send_loop())
        sock = writer.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass

    def send(self, fields: list) -> None:
        if not self.closed and not self.closing:
            self._queue.put_nowait(frame(fields))

    def close_after_flush(self, reason: str) -> None:
        """Close once everything queued so far has been written: send FIN, then
        keep reading (and discarding) until the client closes too, so unread
        input never turns the close into a reset that could destroy the last
        messages. After LINGER seconds the socket is closed regardless."""
        if not self.closed and not self.closing:
            self.closing = True
            self.close_reason = self.close_reason or reason
            self._queue.put_nowait(_CLOSE)

    async def finish(self, reason: str) -> None:
        if not self.closed:
            self.drop(reason)
        await self.wait_closed()

    def drop(self, reason: str) -> None:
        """Close at once, discarding anything not yet written."""
        if self.closed:
            return
        self.close_reason = self.close_reason or reason
        self._shutdown()

    def reset(self, reason: str) -> None:
        """Close with a TCP reset instead of an orderly FIN."""
        sock = self.writer.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        self.drop(reason)

    def _shutdown(self) -> None:
        self.closed = True
        for task in self.pnl_tasks.values():
            task.cancel()
        self.pnl_tasks.clear()
        try:
            self.writer.close()
        except Exception:  # the peer may already be gone
            pass
        if self._sender is not asyncio.current_task():
            self._sender.cancel()

    async def _send_loop(self) -> None:
        try:
            while True:
                item = await self._queue.get()
                if item is _CLOSE:
                    try:
                        await self.writer.drain()
                        if self.writer.can_write_eof():
                            self.writer.write_eof()
                    except (ConnectionError, OSError):
                        pass
                    asyncio.get_running_loop().call_later(LINGER, self.drop, self.close_reason)
                    return
                if self._fragment():
                    # Small pieces, each flushed and spaced, so the client sees
                    # messages split across many TCP segments.
                    for start in range(0, len(item), 7):
                        self.writer.write(item[start:start + 7])
                        await self.writer.drain()
                        await asyncio.sleep(0.001)
                else:
                    self.writer.write(item)
                    await self.writer.drain()
        except asyncio.CancelledError:
            pass
        except (ConnectionError, OSError) as err:
            self.close_reason = self.close_reason or f"write failed: {err}"
            self._shutdown()

    async def wait_closed(self) -> None:
        try:
            await self.writer.wait_closed()
        except Exception:
            pass

