"""The push channel: the Atmosphere WebSocket at /client/connector.

A connection is accepted only with the web client's Atmosphere query, an authenticated session
cookie and an Origin naming this server. It then gets, each in a text frame of its own:

1. the tracking-id frame;
2. the initial messages for the session's current account (``initial_messages``): the
   instrument list, the position list (before the account list, as the platform may send it),
   ACCOUNTS, every account's metrics, orders, trade-log messages, default routes, user
   settings, short-locate data and some market data;
3. an Atmosphere heartbeat frame every ``heartbeat`` seconds.

The one message a client writes, SAVE_USER_SETTINGS, is stored and answered with USER_SETTINGS.
"""

import asyncio
import json
import logging
import time
import uuid
from typing import List, Optional, Tuple
from urllib.parse import parse_qsl, urlsplit

from aiohttp import WSMsgType, web

from .atmosphere import CLOSE_GRACE, NO_ACCOUNT, PushConnection, envelope, heartbeat_frame, tracked, tracking_frame
from .world import World

log = logging.getLogger("dxsim")

# The query of the web client's connect URL, in order, after percent-decoding.
EXPECTED_QUERY = [
    ("X-Atmosphere-tracking-id", "0"),
    ("X-Atmosphere-Framework", "2.3.2-javascript"),
    ("X-Atmosphere-Transport", "websocket"),
    ("X-Atmosphere-TrackMessageSize", "true"),
    ("Content-Type", "text/x-gwt-rpc; charset=UTF-8"),
    ("X-atmo-protocol", "true"),
    ("sessionState", "dx-new"),
    ("guest-mode", "false"),
]

MAX_CLIENT_MESSAGE = 1024 * 1024
MARKET_SYMBOLS = ("AAPL", "SPY", "TSLA")

Message = Tuple[str, object, object]  # (type, body, envelope account id or NO_ACCOUNT)


def query_problem(raw_query: str) -> Optional[str]:
    """Why the connect query is not the web client's, or None when it is."""
    got = parse_qsl(raw_query, keep_blank_values=True)
    if got == EXPECTED_QUERY:
        return None
    names = [n for n, _ in got]
    for name, value in EXPECTED_QUERY:
        if name not in names:
            return f"missing query parameter {name}"
        if names.count(name) > 1:
            return f"query parameter {name} given more than once"
        if dict(got)[name] != value:
            return f"query parameter {name} is {dict(got)[name]!r}, expected {value!r}"
    return "unexpected query parameters or order: " + ", ".join(names)


def origin_problem(request: web.Request) -> Optional[str]:
    origin = request.headers.get("Origin")
    if origin is None:
        return "no Origin header"
    parts = urlsplit(origin)
    scheme = "https" if request.secure else "http"
    if parts.scheme != scheme or parts.netloc != request.host:
        return f"Origin {origin!r} is not {scheme}://{request.host}"
    return None


# ----- message sets -----

def account_messages(world: World, account_id: str) -> List[Message]:
    account = world.account(account_id)
    messages: List[Message] = []
    if account_id in world.metrics:
        messages.append(("ACCOUNT_METRICS", {"allMetrics": world.metrics[account_id]}, account_id))
    messages.append(("POSITIONS", world.positions.get(account_id, []), account_id))
    # Order lists carry the account id as the account list writes it (a number here).
    messages.append(("ORDERS", world.orders.get(account_id, []), account["id"] if account else account_id))
    return messages


def initial_messages(world: World, account_id: Optional[str]) -> List[Message]:
    current = world.account(account_id) if account_id else None
    messages: List[Message] = [("INSTRUMENTS", world.instruments, NO_ACCOUNT)]
    if current:
        messages.append(("POSITIONS", world.positions.get(account_id, []), account_id))
    messages.append(("ACCOUNTS", {"availableAccounts": world.accounts, "currentAccount": current}, NO_ACCOUNT))
    others = [str(a["id"]) for a in world.accounts if str(a["id"]) != account_id]
    for other in others + ([account_id] if current else []):
        if other in world.metrics:
            messages.append(("ACCOUNT_METRICS", {"allMetrics": world.metrics[other]}, other))
    if current:
        messages.append(("ORDERS", world.orders.get(account_id, []), current["id"]))
        if world.trade_log.get(account_id):
            messages.append(("MESSAGE", world.trade_log[account_id], account_id))
    messages.append(("CMEG_DEFAULT_BROKERAGE_ROUTING", {"defaultRoutes": world.default_routes}, NO_ACCOUNT))
    messages.append(("USER_SETTINGS", {"settings": world.settings}, NO_ACCOUNT))
    if current and world.locate_destinations.get(account_id):
        messages.append(("SHORT_LOCATE_DESTINATIONS",
                         {"destinationCodes": world.locate_destinations[account_id]}, account_id))
    if current and world.locate_orders.get(account_id):
        messages.append(("SHORT_LOCATE_ORDER", world.locate_orders[account_id], account_id))
    messages.extend(market_messages(world, MARKET_SYMBOLS))
    return messages


def switch_messages(world: World, account_id: str) -> List[Message]:
    """What the session's open push connections get after an account switch."""
    return [("ACCOUNT_SWITCHED", {"accountId": account_id}, NO_ACCOUNT)] + account_messages(world, account_id)


def market_messages(world: World, symbols) -> List[Message]:
    known = [s for s in symbols if s in world.quotes]
    if not known:
        return []
    now = int(time.time() * 1000)
    quotes = [dict(world.quotes[s], date=now) for s in known]
    trades = [{"symbol": s, "last": world.quotes[s]["markPrice"], "volume": 1_250_000, "quantity": 100,
               "time": now, "lastDirection": 1} for s in known]
    summaries = [{"symbol": s, "dayHigh": round(world.quotes[s]["markPrice"] * 1.01, 2),
                  "dayLow": round(world.quotes[s]["markPrice"] * 0.99, 2), "dayOpen": world.quotes[s]["markPrice"],
                  "dayClosePrice": None, "prevDayClose": round(world.quotes[s]["markPrice"] * 0.995, 2),
                  "openInterest": 0, "quantity": 1_250_000} for s in known]
    return [("QUOTE", quotes, NO_ACCOUNT), ("TRADE", trades, NO_ACCOUNT), ("SUMMARY", summaries, NO_ACCOUNT)]


def ticking_quotes(world: World, symbols, tick: int) -> List[Message]:
    """One QUOTE update per known symbol, the prices moving by a cent per tick in a small cycle."""
    known = [s for s in symbols if s in world.quotes]
    if not known:
        return []
    now = int(time.time() * 1000)
    step = ((tick % 5) - 2) / 100
    quotes = []
    for s in known:
        quote = dict(world.quotes[s], date=now)
        for key in ("bid", "ask", "last", "markPrice"):
            if isinstance(quote.get(key), (int, float)):
                quote[key] = round(quote[key] + step, 2)
        quotes.append(quote)
    return [("QUOTE", quotes, NO_ACCOUNT)]


def send_messages(conn: PushConnection, messages: List[Message]) -> None:
    for message_type, body, account in messages:
        conn.send_envelope(message_type, body, account)


def garbage_frames() -> List[str]:
    """Frames a tolerant client skips; none of them is a usable account list."""
    return [
        "|||",
        "12|34|",
        "5|hello",
        tracked('{"type":"QUOTE","body":[{"symbol":"AAPL","bid":"not a number"}]}'),
        tracked('{"body":{}}'),
        tracked('{"type":"ACCOUNTS"'),
        tracked('{"type":"ACCOUNTS","body":{"availableAccounts":null}}'),
        tracked('{"type":"TRADE","body":[{"symbol":"AAPL","volume":1.5}]}') + "17",
        tracked("0123456789abcdef0123456789abcdef012Z"),
        tracked("[1,2,3]"),
        tracked('{"type":"ACCOUNT_METRICS","accountId":"10001","body":{"allMetrics":null}}'),
        tracked('{"type":"quote","body":[]}'),
        tracked('{"type":"SHORT_LOCATE_UPDATE","body":{"id":42,"status":"QUOTED"}}'),
    ]


# ----- the endpoint -----

class PushEndpoint:
    def __init__(self, sim) -> None:
        self.sim = sim

    async def handle(self, request: web.Request) -> web.StreamResponse:
        sim = self.sim
        problem = query_problem(request.raw_path.partition("?")[2])
        if problem:
            return sim.error(400, "BAD_PUSH_REQUEST", problem)
        session = sim.sessions.find(request.headers.getall("Cookie", []))
        if session is not None and session.expired:
            return sim.error(401, "SESSION_EXPIRED", "The session has expired; log in again")
        if session is None or not session.authenticated:
            return sim.error(401, "NOT_AUTHENTICATED", "The push channel needs a logged-in session")
        problem = origin_problem(request)
        if problem:
            return sim.error(403, "BAD_ORIGIN", problem)
        ws = web.WebSocketResponse(autoping=True, compress=False, max_msg_size=MAX_CLIENT_MESSAGE,
                                   timeout=CLOSE_GRACE - 0.5)
        if not ws.can_prepare(request).ok:
            return sim.error(400, "NOT_A_WEBSOCKET", "The push channel speaks WebSocket only")
        await ws.prepare(request)

        conn = PushConnection(sim.hub.next_id(), str(uuid.uuid4()), session, ws, request.transport, sim.config)
        sim.hub.add(conn)
        record = request.get("record")
        if record is not None:
            record.update(websocket=True, conn=conn.conn_id, tracking_id=conn.tracking_id, status=101)
        log.info("[push %d] open for account %s", conn.conn_id, conn.account)
        ticker = asyncio.ensure_future(self._start(conn))
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    sim.recorder.ws_message(conn.conn_id, conn.tracking_id, msg.data, binary=False)
                    self._client_message(conn, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    sim.recorder.ws_message(conn.conn_id, conn.tracking_id, msg.data, binary=True)
        finally:
            ticker.cancel()
            by = conn.closed_by or "client"
            await conn.finish(by)
            sim.recorder.ws_close(conn.conn_id, conn.tracking_id, by, ws.close_code)
            log.info("[push %d] closed by %s (code %s)", conn.conn_id, by, ws.close_code)
        return ws

    async def _start(self, conn: PushConnection) -> None:
        config, world = self.sim.config, self.sim.world
        close_after = config.fault("close-after")
        if close_after is not None:
            conn.later(float(close_after), conn.close)
        if config.fault("silent"):
            return
        conn.send_text(tracking_frame(conn.tracking_id))
        if config.fault("garbage"):
            for frame in garbage_frames():
                conn.send_text(frame)
            conn.send_binary(b"\x00\x01binary garbage")
            conn.send_ping(b"sim")

        messages = initial_messages(world, conn.account)
        close_initial = config.fault("close-initial")
        if close_initial is not None:
            if isinstance(close_initial, int):
                cut = close_initial
            else:
                cut = next(n for n, m in enumerate(messages, start=1) if m[0] == "ACCOUNTS")
            messages = messages[:cut]
        frames = [tracked(envelope(*m)) for m in messages]
        if config.fault("coalesce"):
            frames = ["".join(frames[i:i + 2]) for i in range(0, len(frames), 2)]
        early_quotes = config.fault("quotes-from-start")
        for tick, frame in enumerate(frames):
            if early_quotes is not None:
                send_messages(conn, ticking_quotes(world, MARKET_SYMBOLS, tick))
            conn.send_text(frame)
        if early_quotes is not None:
            asyncio.ensure_future(self._tick_quotes(conn, float(early_quotes), len(frames)))
        if close_initial is not None:
            conn.close()
            return

        oversized = config.fault("oversized")
        if oversized is not None:
            size = int(oversized)
            head, tail = '{"type":"MESSAGE","body":"', '"}'
            conn.send_text(head + "x" * max(0, size - len(head) - len(tail)) + tail)
        reset_delay = config.fault("settings-ws-fail")
        if reset_delay is not None:
            conn.later(float(reset_delay), conn.reset)

        while conn.open:
            interval = config.heartbeat
            await asyncio.sleep(interval if interval > 0 else 1.0)
            if interval > 0 and not config.fault("silent"):
                conn.send_text(heartbeat_frame())

    async def _tick_quotes(self, conn: PushConnection, period: float, tick: int) -> None:
        """Market data that flows whether or not the client asked for it yet."""
        while conn.open and not conn.closing:
            await asyncio.sleep(max(period, 0.01))
            send_messages(conn, ticking_quotes(self.sim.world, MARKET_SYMBOLS, tick))
            tick += 1

    def _client_message(self, conn: PushConnection, text: str) -> None:
        try:
            data = json.loads(text)
        except ValueError:
            log.info("[push %d] client sent a message that is not JSON", conn.conn_id)
            return
        if not isinstance(data, dict) or data.get("type") != "SAVE_USER_SETTINGS":
            log.info("[push %d] client sent an unknown message", conn.conn_id)
            return
        body = data.get("body")
        settings = body.get("settings") if isinstance(body, dict) else None
        if not isinstance(settings, dict) or not all(isinstance(v, str) for v in settings.values()):
            log.info("[push %d] SAVE_USER_SETTINGS without a settings object of texts", conn.conn_id)
            return
        self.sim.world.settings.update(settings)
        log.info("[push %d] saved %d user setting(s)", conn.conn_id, len(settings))
        conn.send_envelope("USER_SETTINGS", {"settings": self.sim.world.settings})
