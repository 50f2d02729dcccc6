"""Line-based control port for tests.

One command per line; every command is answered with exactly one line of
compact JSON that has "ok" (true/false) and, on failure, "error". See
IB_README.md for the command list.
"""

from __future__ import annotations

import asyncio
import json

from . import incoming
from .history import parse_time
from .gateway import Gateway
from .switches import KNOWN, SwitchError


def _msg_id_of(text: str) -> int | None | str:
    """A message id given as a number or a name (PLACE_ORDER, HANDSHAKE)."""
    if text.lstrip("-").isdigit():
        return int(text)
    if text == "HANDSHAKE":
        return "HANDSHAKE"
    for msg_id, name in incoming.NAMES.items():
        if name == text:
            return msg_id
    raise ValueError(f"unknown message {text!r}")


def _matches(record: dict, wanted) -> bool:
    if wanted == "HANDSHAKE":
        return record["name"] == "HANDSHAKE"
    return record["msg_id"] == wanted


class ControlServer:
    def __init__(self, gateway: Gateway):
        self.gateway = gateway

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                text = line.decode("utf-8", errors="replace").strip()
                if not text:
                    continue
                try:
                    reply = await self.execute(text)
                except (ValueError, SwitchError, IndexError, KeyError) as err:
                    reply = {"ok": False, "error": str(err)}
                writer.write((json.dumps(reply, separators=(",", ":")) + "\n").encode("utf-8"))
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def execute(self, text: str) -> dict:
        words = text.split()
        command, args = words[0], words[1:]
        g = self.gateway
        rec = g.recorder
        if command == "ping":
            return {"ok": True}
        if command == "records":
            since = int(args[0]) if args else 0
            wanted = _msg_id_of(args[1]) if len(args) > 1 else None
            records = [r for r in rec.records if r["seq"] >= since and (wanted is None or _matches(r, wanted))]
            return {"ok": True, "records": records}
        if command == "events":
            since = int(args[0]) if args else 0
            return {"ok": True, "events": [e for e in rec.events if e["seq"] >= since]}
        if command == "wait":
            wanted = _msg_id_of(args[0])
            count = int(args[1]) if len(args) > 1 else 1
            timeout = float(args[2]) if len(args) > 2 else 5.0
            since = int(args[3]) if len(args) > 3 else 0

            def found():
                return [r for r in rec.records if r["seq"] >= since and _matches(r, wanted)]

            ok = await rec.wait_for(lambda: len(found()) >= count, timeout)
            return {"ok": ok, "records": found(), **({} if ok else {"error": "timeout"})}
        if command == "wait-event":
            name = args[0]
            count = int(args[1]) if len(args) > 1 else 1
            timeout = float(args[2]) if len(args) > 2 else 5.0
            since = int(args[3]) if len(args) > 3 else 0

            def found_events():
                return [e for e in rec.events if e["seq"] >= since and e["event"] == name]

            ok = await rec.wait_for(lambda: len(found_events()) >= count, timeout)
            return {"ok": ok, "events": found_events(), **({} if ok else {"error": "timeout"})}
        if command == "clear":
            rec.clear()
            g.max_rate = 0
            return {"ok": True}
        if command == "stats":
            return {"ok": True, "seq": rec.last_seq, **g.stats()}
        if command == "fault":
            for setting in args:
                g.switches.set(setting)
            return {"ok": True, "faults": g.switches.snapshot()}
        if command == "unfault":
            for name in args or ["all"]:
                g.switches.clear(name)
            return {"ok": True, "faults": g.switches.snapshot()}
        if command == "faults":
            return {"ok": True, "faults": g.switches.snapshot(),
                    "known": {name: desc for name, (_, _, desc) in KNOWN.items()}}
        if command == "fill":
            order_id = int(args[0])
            price = float(args[1]) if len(args) > 1 else None
            if not g.fill(order_id, price):
                return {"ok": False, "error": f"order {order_id} is not working"}
            return {"ok": True}
        if command == "status":
            order_id = int(args[0])
            if len(args) < 2:
                raise ValueError("usage: status ORDER_ID TEXT")
            if not g.set_status(order_id, " ".join(args[1:])):
                return {"ok": False, "error": f"no order {order_id}"}
            return {"ok": True}
        if command == "quote":
            # quote SYMBOL bid=1.5 ask=1.6 last=1.55 bid_size=100 ask_size=200 last_size=10
            if not args:
                raise ValueError("usage: quote SYMBOL FIELD=VALUE ...")
            changes = dict(arg.split("=", 1) for arg in args[1:])
            if not g.market.set_quote(args[0].upper(), changes):
                return {"ok": False, "error": f"unknown symbol {args[0]!r}"}
            return {"ok": True}
        if command == "market-data":
            return {"ok": True, "streams": g.market.active()}
        if command == "executions":
            return {"ok": True, "executions": [
                {"exec_id": e.exec_id, "order_id": e.order_id, "account": e.account, "symbol": e.contract.symbol,
                 "side": e.side, "shares": str(e.shares), "price": e.price, "time": e.time,
                 "epoch_ms": round(parse_time(e.time) * 1000),
                 "commission": e.commission} for e in g.book.executions]}
        if command == "connectivity":
            # connectivity 1100|1101|1102: the gateway's link to IB lost / restored
            if len(args) != 1 or not args[0].isdigit():
                raise ValueError("usage: connectivity 1100|1101|1102")
            return {"ok": True, "told": g.connectivity(int(args[0]))}
        if command == "reset":
            # reset SECONDS: drop every connection, refuse new ones for SECONDS
            if len(args) != 1:
                raise ValueError("usage: reset SECONDS")
            seconds = float(args[0])
            if not 0 <= seconds <= 3600:
                raise ValueError("reset takes 0 to 3600 seconds")
            return {"ok": True, "dropped": g.reset(seconds)}
        if command == "drop":
            return {"ok": True, "dropped": g.drop_all("dropped through the control port")}
        if command == "orders":
            return {"ok": True, "orders": [
                {"order_id": o.order_id, "client_id": o.client_id, "perm_id": o.perm_id, "account": o.account,
                 "symbol": o.contract.symbol, "action": o.action, "quantity": str(o.total_quantity),
                 "order_type": o.order_type, "lmt_price": o.lmt_price, "aux_price": o.aux_price, "tif": o.tif,
                 "status": o.status, "filled": str(o.filled), "avg_fill_price": o.avg_fill_price,
                 "entered_in_tws": o.entered_in_tws}
                for o in sorted(g.book.orders.values(), key=lambda o: o.order_id)]}
        if command == "positions":
            return {"ok": True, "positions": [
                {"account": p.account, "symbol": p.contract.symbol, "con_id": p.contract.con_id,
                 "quantity": str(p.quantity), "avg_cost": p.avg_cost} for p in g.scenario.positions]}
        raise ValueError(f"unknown command {command!r}")
