"""The test-control interface under /__sim (a prefix the platform never uses).

GET  /__sim/requests   recorded traffic (?since=SEQ&kind=http|ws|ws_close&path=/api/...)
POST /__sim/reset      forget the recordings; {"world": true} also restores the start-up switches
                       (scenario, faults, failures, heartbeat) and rebuilds the scenario's data
GET  /__sim/config     the current switches
POST /__sim/config     replace switches: {"scenario", "faults", "fail", "heartbeat"} (each optional)
POST /__sim/push       send a message on open push connections
POST /__sim/disconnect close or reset open push connections
POST /__sim/expire     end logged-in sessions now (as their expiry or a platform restart does)
POST /__sim/metrics    change an account's figures without pushing them (seen by new connections)
GET  /__sim/state      push connections, sessions (no secrets) and the platform's data

Nothing here is recorded, and nothing here needs a session.
"""

import asyncio
import json
import time
from typing import Any

from aiohttp import web

from . import scenarios
from .atmosphere import NO_ACCOUNT, envelope, tracked

PREFIX = "/__sim"


def _bad(text: str) -> web.Response:
    return web.json_response({"error": text}, status=400)


async def _json(request: web.Request) -> Any:
    raw = await request.read()
    if not raw.strip():
        return {}
    return json.loads(raw)


class Control:
    def __init__(self, sim) -> None:
        self.sim = sim

    def register(self, router: web.UrlDispatcher) -> None:
        router.add_get(PREFIX + "/requests", self.requests)
        router.add_post(PREFIX + "/reset", self.reset)
        router.add_get(PREFIX + "/config", self.get_config)
        router.add_post(PREFIX + "/config", self.set_config)
        router.add_post(PREFIX + "/push", self.push)
        router.add_post(PREFIX + "/disconnect", self.disconnect)
        router.add_post(PREFIX + "/expire", self.expire)
        router.add_post(PREFIX + "/metrics", self.metrics)
        router.add_get(PREFIX + "/state", self.state)
        router.add_post(PREFIX + "/stream-quotes", self.stream_quotes)

    async def requests(self, request: web.Request) -> web.Response:
        try:
            since = int(request.query.get("since", "0"))
        except ValueError:
            return _bad("since must be an integer")
        entries = self.sim.recorder.entries(since, request.query.get("kind"), request.query.get("path"))
        return web.json_response(entries, dumps=lambda d: json.dumps(d, ensure_ascii=False))

    async def reset(self, request: web.Request) -> web.Response:
        try:
            data = await _json(request)
        except ValueError:
            return _bad("body must be JSON")
        self.sim.recorder.clear()
        if isinstance(data, dict) and data.get("world"):
            self.sim.restart()
        return web.json_response({"ok": True})

    async def get_config(self, request: web.Request) -> web.Response:
        return web.json_response(self.sim.config.to_json())

    async def set_config(self, request: web.Request) -> web.Response:
        config = self.sim.config
        try:
            data = await _json(request)
            if not isinstance(data, dict):
                raise ValueError("body must be a JSON object")
            if "faults" in data:
                config.set_faults(data["faults"])
            if "fail" in data:
                config.set_failures(data["fail"])
            if "heartbeat" in data:
                config.heartbeat = float(data["heartbeat"])
            if "scenario" in data:
                scenarios.build(data["scenario"])  # refuses unknown names before anything changes
                config.scenario = data["scenario"]
                self.sim.rebuild_world()
        except (ValueError, TypeError) as exc:
            return _bad(str(exc))
        return web.json_response(config.to_json())

    async def stream_quotes(self, request: web.Request) -> web.Response:
        """{"rate": quotes per second, "seconds": how long, "symbols": [...]}: QUOTE messages of one
        quote each, prices walking by a cent, on every open push connection, for load tests."""
        try:
            data = await _json(request)
            rate = float(data.get("rate", 1000))
            seconds = float(data.get("seconds", 10))
            symbols = [str(s) for s in data.get("symbols", ["AAPL"])]
            if rate <= 0 or seconds <= 0 or not symbols:
                raise ValueError("rate, seconds and symbols must be positive / non-empty")
        except (ValueError, TypeError, AttributeError) as exc:
            return _bad(str(exc))
        asyncio.get_running_loop().create_task(self._stream(rate, seconds, symbols))
        return web.json_response({"ok": True})

    async def _stream(self, rate: float, seconds: float, symbols) -> None:
        loop = asyncio.get_running_loop()
        start = loop.time()
        sent = 0
        tick = 0.01  # send in 10 ms batches, so a high rate does not need a timer per quote
        while loop.time() - start < seconds:
            due = int((loop.time() - start) * rate)
            while sent < due:
                symbol = symbols[sent % len(symbols)]
                base = self.sim.world.price(symbol)
                step = (sent % 200) / 100.0
                quote = {"symbol": symbol, "bid": round(base - 0.02 + step, 2), "ask": round(base + 0.02 + step, 2),
                         "markPrice": round(base + step, 2), "date": int(time.time() * 1000)}
                text = tracked(envelope("QUOTE", [quote], NO_ACCOUNT))
                for conn in self.sim.hub.select(tracking_id=None, conn_id=None):
                    conn.send_text(text)
                sent += 1
            await asyncio.sleep(tick)

    def _targets(self, data: dict):
        conn = data.get("conn")
        return self.sim.hub.select(tracking_id=data.get("tracking_id"),
                                   conn_id=int(conn) if conn is not None else None)

    async def push(self, request: web.Request) -> web.Response:
        """{"type", "body", "accountId"?} as an envelope, or {"raw": text} as a frame's whole text;
        "tracking_id" / "conn" pick connections (default: all open ones); "tracked": false sends
        an envelope without its length prefix."""
        try:
            data = await _json(request)
        except ValueError:
            return _bad("body must be JSON")
        if not isinstance(data, dict):
            return _bad("body must be a JSON object")
        if "raw" in data:
            if not isinstance(data["raw"], str):
                return _bad("raw must be a text")
            text = data["raw"]
        elif isinstance(data.get("type"), str):
            text = envelope(data["type"], data.get("body"), data.get("accountId", NO_ACCOUNT))
            if data.get("tracked", True):
                text = tracked(text)
        else:
            return _bad("give either raw or type (and body)")
        try:
            targets = self._targets(data)
        except (TypeError, ValueError):
            return _bad("conn must be a connection number")
        for conn in targets:
            conn.send_text(text)
        return web.json_response({"sent": len(targets), "conns": [c.conn_id for c in targets]})

    async def disconnect(self, request: web.Request) -> web.Response:
        """{"mode": "close" (default, WebSocket close 1000) | "reset" (TCP RST), "code"?, "tracking_id"?, "conn"?}"""
        try:
            data = await _json(request)
        except ValueError:
            return _bad("body must be JSON")
        if not isinstance(data, dict):
            return _bad("body must be a JSON object")
        mode = data.get("mode", "close")
        if mode not in ("close", "reset"):
            return _bad("mode must be close or reset")
        try:
            targets = self._targets(data)
        except (TypeError, ValueError):
            return _bad("conn must be a connection number")
        for conn in targets:
            if mode == "reset":
                conn.reset()
            else:
                conn.close(int(data.get("code", 1000)))
        return web.json_response({"closed": len(targets), "conns": [c.conn_id for c in targets]})

    async def expire(self, request: web.Request) -> web.Response:
        """{"session"?: number, "close_push"?: bool}: that logged-in session, or every one, expires
        now; its push connections are closed unless close_push is false."""
        try:
            data = await _json(request)
            if not isinstance(data, dict):
                raise ValueError("body must be a JSON object")
            number = data.get("session")
            if number is not None and (not isinstance(number, int) or isinstance(number, bool)):
                raise ValueError("session must be a session number")
            close_push = data.get("close_push", True)
            if not isinstance(close_push, bool):
                raise ValueError("close_push must be true or false")
        except ValueError as exc:
            return _bad(str(exc))
        expired = [s.number for s in self.sim.sessions.all()
                   if (number is None or s.number == number) and self.sim.expire_session(s, close_push)]
        return web.json_response({"expired": expired})

    async def metrics(self, request: web.Request) -> web.Response:
        """{"accountId": text, "metrics": {name: number}}: merged into the account's figures; nothing
        is pushed, so only push connections opened afterwards show them."""
        try:
            data = await _json(request)
            account_id = data.get("accountId") if isinstance(data, dict) else None
            changes = data.get("metrics") if isinstance(data, dict) else None
            if not isinstance(account_id, str) or account_id not in self.sim.world.metrics:
                raise ValueError("accountId must name an account with metrics")
            if not isinstance(changes, dict) or not all(
                    isinstance(v, (int, float)) and not isinstance(v, bool) for v in changes.values()):
                raise ValueError("metrics must be an object of numbers")
        except ValueError as exc:
            return _bad(str(exc))
        self.sim.world.metrics[account_id].update(changes)
        return web.json_response({"accountId": account_id, "metrics": self.sim.world.metrics[account_id]})

    async def state(self, request: web.Request) -> web.Response:
        sim = self.sim
        return web.json_response({
            "config": sim.config.to_json(),
            "connections": [{"conn": c.conn_id, "tracking_id": c.tracking_id, "open": c.open,
                             "closed_by": c.closed_by, "session": c.session.number, "account": c.account}
                            for c in sim.hub.connections.values()],
            "sessions": [{"session": s.number, "authenticated": s.authenticated, "expired": s.expired,
                          "current_account": s.current_account} for s in sim.sessions.all()],
            "world": sim.world.to_json(),
        }, dumps=lambda d: json.dumps(d, ensure_ascii=False))
