"""The log of everything the simulator received, for tests to read back.

Entries are plain JSON-ready dicts with a rising sequence number:

- kind "http": one HTTP request (the WebSocket upgrade included, marked "websocket": true)
- kind "ws": one message the client sent on a push connection
- kind "ws_close": a push connection ended ("by": "client" or "server")
"""

import base64
import time
from typing import List, Optional


class Recorder:
    def __init__(self) -> None:
        self._entries: List[dict] = []
        self._seq = 0

    def _add(self, entry: dict) -> dict:
        self._seq += 1
        entry["seq"] = self._seq
        entry["time"] = time.time()
        self._entries.append(entry)
        return entry

    def http(self, method: str, target: str, raw_headers, body: bytes, peer) -> dict:
        path, _, query = target.partition("?")
        return self._add({
            "kind": "http",
            "method": method,
            "path": path,
            "query": query,
            "target": target,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in raw_headers],
            "body": body.decode("utf-8", errors="replace"),
            "body_b64": base64.b64encode(body).decode("ascii"),
            "peer": str(peer[0]) if peer else None,
            "websocket": False,
            "conn": None,
            "status": None,
        })

    def ws_message(self, conn_id: int, tracking_id: str, data, binary: bool) -> None:
        entry = {"kind": "ws", "conn": conn_id, "tracking_id": tracking_id, "binary": binary}
        if binary:
            entry["text"] = None
            entry["data_b64"] = base64.b64encode(data).decode("ascii")
        else:
            entry["text"] = data
        self._add(entry)

    def ws_close(self, conn_id: int, tracking_id: str, by: str, code: Optional[int]) -> None:
        self._add({"kind": "ws_close", "conn": conn_id, "tracking_id": tracking_id, "by": by, "code": code})

    def entries(self, since: int = 0, kind: Optional[str] = None, path: Optional[str] = None) -> List[dict]:
        return [e for e in self._entries
                if e["seq"] > since
                and (kind is None or e["kind"] == kind)
                and (path is None or e.get("path") == path)]

    def clear(self) -> None:
        self._entries.clear()
