"""The record of every message the gateway received and every connection event.

Tests read it through the control port (or the --record file) to check what a
client sent, in which order, how fast, and whether each message fits its layout.
"""

from __future__ import annotations

import asyncio
import json
import time


class Recorder:
    def __init__(self, path: str | None = None):
        self.records: list[dict] = []
        self.events: list[dict] = []
        self._seq = 0
        self._changed = asyncio.Condition()
        self._file = open(path, "a", encoding="utf-8") if path else None

    @property
    def last_seq(self) -> int:
        """The sequence number of the newest record or event (0 before any)."""
        return self._seq

    def _next_seq(self) -> int:
        self._seq += 1
        return self._seq

    def _write(self, entry: dict) -> None:
        if self._file is not None:
            self._file.write(json.dumps(entry, separators=(",", ":")) + "\n")
            self._file.flush()

    async def _notify(self) -> None:
        async with self._changed:
            self._changed.notify_all()

    def message(self, conn: int, client_id: int | None, msg_id: int | None, name: str,
                fields: list[str], layout_error: str | None, arrival: float) -> dict:
        entry = {"seq": self._next_seq(), "t": round(arrival, 6), "conn": conn, "client_id": client_id,
                 "msg_id": msg_id, "name": name, "fields": fields, "layout_error": layout_error}
        self.records.append(entry)
        self._write(entry)
        asyncio.get_running_loop().create_task(self._notify())
        return entry

    def event(self, conn: int, event: str, detail: str = "", client_id: int | None = None) -> None:
        entry = {"seq": self._next_seq(), "t": round(time.time(), 6), "conn": conn, "client_id": client_id,
                 "event": event, "detail": detail}
        self.events.append(entry)
        self._write(entry)
        asyncio.get_running_loop().create_task(self._notify())

    def clear(self) -> None:
        self.records.clear()
        self.events.clear()

    async def wait_for(self, predicate, timeout: float) -> bool:
        """Wait until predicate() holds or the timeout passes; returns predicate()."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        async with self._changed:
            while not predicate():
                remaining = deadline - loop.time()
                if remaining <= 0:
                    return False
                try:
                    await asyncio.wait_for(self._changed.wait(), remaining)
                except asyncio.TimeoutError:
                    return predicate()
        return True
