"""The platform's start page and REST endpoints.

Access rules, as the web client's session requires them:

- the start page opens an anonymous session (cookie) and shows its CSRF token;
- login needs the start page's session cookie (403 without) and right credentials (401);
- every other endpoint needs the logged-in session cookie (401 without) and the session's token
  in X-CSRF-Token (403 without or wrong);
- JSON request bodies need Content-Type application/json (415), must be valid JSON without
  NaN/Infinity or duplicate members (400), and are checked member by member (400).

Push messages caused by a request go either to the connection that the request's
X-Atmosphere-tracking-id names (answers to that client: history, subscriptions) or to every
connection serving the account (account updates: orders, positions, short locates).
"""

import asyncio
import decimal
import json
import logging
import re
from typing import Any, Dict, List, Optional
from urllib.parse import parse_qsl

from aiohttp import web

from .atmosphere import NO_ACCOUNT, PushConnection
from .push import market_messages, send_messages, switch_messages, ticking_quotes
from .sessions import ACCOUNT_COOKIE, LOCALE_COOKIE, SESSION_COOKIE, Session
from .world import now_ms

log = logging.getLogger("dxsim")

INTEGER = re.compile(r"^[+-]?[0-9]+$")
ORDER_TYPES = ("MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT")
LOCATE_OFFER_DELAY = 0.3
PUSH_AFTER_REPLY = 0.05

START_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>DXtrade</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="csrf-param" content="_csrf">
{csrf_meta}<link rel="stylesheet" href="/static/app.css">
</head>
<body>
<div id="root">Loading…</div>
<script src="/static/app.js"></script>
</body>
</html>
"""


def drop_connection(request: web.Request) -> None:
    """Ends the request's TCP connection at once (a reset), before any answer is written."""
    if request.transport is not None:
        request.transport.abort()
    raise ConnectionResetError("dropped on purpose")


class Refusal(Exception):
    """Ends a request with an error status and the platform's JSON error body (the middleware
    answers it, and the world's ActionError, the same way)."""

    def __init__(self, status: int, code: str, description: str) -> None:
        super().__init__(description)
        self.status, self.code, self.description = status, code, description


def _reject_constant(name: str):
    raise ValueError(f"{name} is not JSON")


def _no_duplicates(pairs):
    obj = {}
    for key, value in pairs:
        if key in obj:
            raise ValueError(f"duplicate member {key!r}")
        obj[key] = value
    return obj


def padded_orders(orders: List[dict], size: int) -> List[dict]:
    """The orders with one more order whose free text makes the list about `size` bytes of JSON."""
    filler = {"orderId": 999999, "orderCode": "PAD", "status": "COMPLETED", "legs": [],
              "rejectReason": "x" * max(0, size - len(json.dumps(orders)))}
    return list(orders) + [filler]


def with_text_appended(value, text: str):
    """`value` with `text` appended to every text inside it (keys stay as they are)."""
    if isinstance(value, str):
        return value + text
    if isinstance(value, list):
        return [with_text_appended(v, text) for v in value]
    if isinstance(value, dict):
        return {k: with_text_appended(v, text) for k, v in value.items()}
    return value


def is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


class Routes:
    def __init__(self, sim) -> None:
        self.sim = sim

    def register(self, router: web.UrlDispatcher) -> None:
        router.add_get("/", self.start_page)
        router.add_post("/api/auth/login", self.login)
        router.add_post("/api/accounts/switch", self.switch)
        router.add_get("/api/users/settings", self.get_settings)
        router.add_put("/api/users/settings", self.put_settings)
        router.add_post("/api/prospectiveMetrics/orders/single", self.precheck)
        router.add_post("/api/orders/single", self.place_order)
        router.add_delete("/api/orders/cancel", self.cancel_order)
        router.add_post("/api/positions/close", self.close_position)
        router.add_get("/api/suggest/multiasset", self.suggest)
        router.add_get("/api/instruments/info", self.instrument_info)
        router.add_put("/api/instruments/subscribeInstrumentSymbols", self.subscribe_instruments)
        router.add_put("/api/marketdata", self.subscribe_market_data)
        router.add_post("/api/orders/historyToOrders", self.history)
        router.add_post("/api/shortlocate/issue", self.locate_issue)
        router.add_post("/api/shortlocate/accept", self.locate_accept)
        router.add_post("/api/shortlocate/decline", self.locate_decline)

    # ----- request helpers -----

    def session(self, request: web.Request, csrf: bool = True) -> Session:
        session = self.sim.sessions.find(request.headers.getall("Cookie", []))
        if session is not None and session.expired:
            raise Refusal(401, "SESSION_EXPIRED", "The session has expired; log in again")
        if session is None or not session.authenticated:
            raise Refusal(401, "NOT_AUTHENTICATED", "No logged-in session cookie")
        if csrf:
            tokens = request.headers.getall("X-CSRF-Token", [])
            accepted = ([session.csrf],) if session.csrf else ([], [""])
            if tokens not in accepted:
                raise Refusal(403, "CSRF_TOKEN_INVALID", "X-CSRF-Token is missing or wrong")
        return session

    @staticmethod
    async def json_body(request: web.Request) -> Any:
        if not request.headers.get("Content-Type", "").lower().startswith("application/json"):
            raise Refusal(415, "UNSUPPORTED_MEDIA_TYPE", "The body must be application/json")
        raw = await request.read()
        try:
            return json.loads(raw.decode("utf-8"), parse_constant=_reject_constant,
                              object_pairs_hook=_no_duplicates)
        except (UnicodeDecodeError, ValueError) as exc:
            raise Refusal(400, "MALFORMED_JSON", f"Body is not valid JSON: {exc}") from None

    @staticmethod
    def query(request: web.Request) -> Dict[str, str]:
        params: Dict[str, str] = {}
        for name, value in parse_qsl(request.raw_path.partition("?")[2], keep_blank_values=True):
            if name in params:
                raise Refusal(400, "BAD_QUERY", f"Query parameter {name} given more than once")
            params[name] = value
        return params

    @staticmethod
    def required(params: Dict[str, str], name: str) -> str:
        value = params.get(name)
        if not value:
            raise Refusal(400, "BAD_QUERY", f"Query parameter {name} is required")
        return value

    @staticmethod
    def integer(params: Dict[str, str], name: str) -> int:
        value = Routes.required(params, name)
        if not INTEGER.match(value):
            raise Refusal(400, "BAD_QUERY", f"Query parameter {name} must be an integer")
        return int(value)

    def account_of(self, account_id: str) -> dict:
        return self.sim.world.require_account(account_id)

    def cookie(self, response: web.StreamResponse, request: web.Request, name: str, value: str,
               http_only: bool = True, max_age: Optional[int] = None) -> None:
        parts = [f"{name}={value}", "Path=/"]
        if max_age is not None:
            parts.append(f"Max-Age={max_age}")
        if request.secure:
            parts.append("Secure")
        if http_only:
            parts.append("HttpOnly")
        parts.append("SameSite=Lax")
        response.headers.add("Set-Cookie", "; ".join(parts))

    # ----- push routing -----

    def reply_connections(self, request: web.Request, session: Session) -> List[PushConnection]:
        tracking_id = request.headers.get("X-Atmosphere-tracking-id", "")
        conn = self.sim.hub.by_tracking_id(tracking_id) if tracking_id else None
        if conn is None or conn.session is not session:
            log.info("[sim] %s: no open push connection of this session has the request's tracking id;"
                     " nothing pushed", request.path)
            return []
        return [conn]

    def account_connections(self, account_id: str) -> List[PushConnection]:
        return self.sim.hub.for_account(account_id)

    def push_later(self, connections: List[PushConnection], messages, delay: float = PUSH_AFTER_REPLY) -> None:
        """Pushes after the HTTP reply has gone out, as the platform's push lags its REST answer."""
        for conn in connections:
            conn.later(delay, lambda c=conn: send_messages(c, messages))

    @staticmethod
    def push_now(connections: List[PushConnection], messages) -> None:
        for conn in connections:
            send_messages(conn, messages)

    @staticmethod
    def after(delay: float, action) -> None:
        """Runs a later step of a platform-side process (an offer arriving, a fill)."""
        asyncio.get_event_loop().call_later(delay, action)

    # ----- start page and login -----

    async def start_page(self, request: web.Request) -> web.StreamResponse:
        session = self.sim.sessions.open_anonymous()
        if self.sim.config.fault("no-csrf"):
            session.csrf = ""
            meta = ""
        else:
            meta = f'<meta name="csrf" content="{session.csrf}">\n'
        response = web.Response(text=START_PAGE.format(csrf_meta=meta), content_type="text/html")
        self.cookie(response, request, SESSION_COOKIE, session.sid)
        self.cookie(response, request, LOCALE_COOKIE, "en_US", http_only=False, max_age=31_536_000)
        return response

    async def login(self, request: web.Request) -> web.StreamResponse:
        sim = self.sim
        anonymous = sim.sessions.find(request.headers.getall("Cookie", []))
        if anonymous is None:
            raise Refusal(403, "SESSION_REQUIRED", "Open the start page before logging in")
        data = await self.json_body(request)
        if not isinstance(data, dict) or not isinstance(data.get("username"), str) \
                or not isinstance(data.get("password"), str):
            raise Refusal(400, "VALIDATION_ERROR", "username and password must be texts")
        username = data["username"]
        if sim.config.fault("login-401") or username != sim.username or data["password"] != sim.password:
            raise Refusal(401, "INVALID_CREDENTIALS", "Invalid username or password")
        if sim.config.fault("login-unsuccessful"):
            return web.json_response({"loginInfoTO": {"successful": False, "userLogin": username,
                                                      "failReason": "ACCOUNT_LOCKED", "attemptsLeft": 0}})
        if sim.config.fault("login-successful-text"):
            return web.json_response({"loginInfoTO": {"successful": "true", "userLogin": username}})
        session = sim.sessions.log_in(anonymous, sim.world.initial_current)
        ttl = sim.config.fault("session-ttl")
        if ttl is not None:
            asyncio.get_event_loop().call_later(float(ttl), sim.expire_session, session)
        response = web.json_response({
            "loginInfoTO": {"successful": True, "userLogin": username, "userId": 4242,
                            "sessionTimeoutMinutes": 30, "passwordExpired": False, "twoFactorRequired": False},
            "serverTime": now_ms(),
        })
        self.cookie(response, request, SESSION_COOKIE, session.sid)
        return response

    # ----- account switch and settings -----

    async def switch(self, request: web.Request) -> web.StreamResponse:
        session = self.session(request)
        params = self.query(request)
        if self.sim.config.fault("switch-403"):
            raise Refusal(403, "FORBIDDEN", "Account switching is not permitted for this user")
        account_id = self.required(params, "accountId")
        self.account_of(account_id)
        session.current_account = account_id
        log.info("[sim] session %d switched to account %s", session.number, account_id)
        response = web.json_response({"accountId": account_id, "switched": True})
        self.cookie(response, request, ACCOUNT_COOKIE, account_id)
        self.push_later(self.sim.hub.for_session(session), switch_messages(self.sim.world, account_id))
        return response

    async def get_settings(self, request: web.Request) -> web.StreamResponse:
        self.session(request)
        return web.json_response({"settings": self.sim.world.settings})

    async def put_settings(self, request: web.Request) -> web.StreamResponse:
        session = self.session(request)
        if self.sim.config.fault("settings-rest-fail"):
            raise Refusal(500, "INTERNAL_ERROR", "Settings storage is unavailable")
        data = await self.json_body(request)
        settings = data.get("settings") if isinstance(data, dict) else None
        if not isinstance(settings, dict) or not all(isinstance(v, str) for v in settings.values()):
            raise Refusal(400, "VALIDATION_ERROR", "settings must be an object of texts")
        self.sim.world.settings.update(settings)
        self.push_later(self.sim.hub.for_session(session),
                        [("USER_SETTINGS", {"settings": self.sim.world.settings}, NO_ACCOUNT)])
        return web.json_response({"settings": self.sim.world.settings})

    # ----- order entry -----

    def parse_order(self, data: Any) -> dict:
        def bad(text: str):
            raise Refusal(400, "VALIDATION_ERROR", text)

        if not isinstance(data, dict):
            bad("The order must be a JSON object")
        for name in ("accountId", "orderSide", "orderType", "requestId", "timeInForce"):
            if not isinstance(data.get(name), str) or not data[name]:
                bad(f"{name} must be a non-empty text")
        self.account_of(data["accountId"])
        legs = data.get("legs")
        if not isinstance(legs, list) or len(legs) != 1 or not isinstance(legs[0], dict):
            bad("legs must hold exactly one leg object")
        leg = legs[0]
        if not isinstance(leg.get("symbol"), str) or not leg["symbol"]:
            bad("legs[0].symbol must be a non-empty text")
        if not isinstance(leg.get("positionEffect"), str) or not leg["positionEffect"]:
            bad("legs[0].positionEffect must be a non-empty text")
        if leg.get("ratioQuantity") != 1 or isinstance(leg.get("ratioQuantity"), (bool, float)):
            bad("legs[0].ratioQuantity must be the integer 1")
        if "instrumentId" in leg:
            iid = leg["instrumentId"]
            if not isinstance(iid, int) or isinstance(iid, bool):
                bad("legs[0].instrumentId must be an integer")
            instrument = self.sim.world.instrument(leg["symbol"])
            if instrument is not None and str(instrument["id"]) != str(iid):
                bad(f"legs[0].instrumentId {iid} is not the instrument of {leg['symbol']}")
        side, order_type, quantity = data["orderSide"], data["orderType"], data.get("quantity")
        if side not in ("BUY", "SELL"):
            bad("orderSide must be BUY or SELL")
        if order_type not in ORDER_TYPES:
            bad(f"orderType must be one of {', '.join(ORDER_TYPES)}")
        if not is_number(quantity) or quantity == 0:
            bad("quantity must be a non-zero number")
        if (side == "SELL") != (quantity < 0):
            bad("quantity must be negative for SELL and positive for BUY")
        limit, stop = data.get("limitPrice"), data.get("stopPrice")
        if order_type in ("LIMIT", "STOP_LIMIT") and not is_number(limit):
            bad(f"limitPrice is required for {order_type} orders")
        if order_type in ("STOP_MARKET", "STOP_LIMIT") and not is_number(stop):
            bad(f"stopPrice is required for {order_type} orders")
        self.check_instrument_steps(leg["symbol"], quantity, limit, stop, bad)
        routing = data.get("additionalParameters")
        if routing is not None and (not isinstance(routing, dict)
                                    or not all(isinstance(v, str) for v in routing.values())):
            bad("additionalParameters must be an object of texts")
        return {"account_id": data["accountId"], "symbol": leg["symbol"], "quantity": quantity,
                "order_type": order_type, "tif": data["timeInForce"], "request_id": data["requestId"],
                "position_effect": leg["positionEffect"],
                "limit": limit if order_type in ("LIMIT", "STOP_LIMIT") else None,
                "stop": stop if order_type in ("STOP_MARKET", "STOP_LIMIT") else None, "routing": routing}

    def check_instrument_steps(self, symbol: str, quantity, limit, stop, bad) -> None:
        """The platform takes prices on the instrument's tick grid and quantities in whole
        quantity steps only (a stock trades in whole shares)."""
        instrument = self.sim.world.instrument(symbol)
        if instrument is None:
            return  # an unknown symbol is the order's rejection (or the pre-check's refusal)

        def multiple(value, step) -> bool:
            if not is_number(step) or step <= 0:
                return True
            return decimal.Decimal(repr(float(value))) % decimal.Decimal(repr(float(step))) == 0

        if is_number(quantity) and not multiple(abs(quantity), instrument.get("quantityIncrement")):
            bad(f"quantity {abs(quantity)!r} is not a multiple of the quantity increment "
                f"{instrument['quantityIncrement']!r} of {symbol}")
        for name, price in (("limitPrice", limit), ("stopPrice", stop)):
            if is_number(price) and not multiple(price, instrument.get("priceIncrement")):
                bad(f"{name} {price!r} is not a multiple of the price increment "
                    f"{instrument['priceIncrement']!r} of {symbol}")

    async def precheck(self, request: web.Request) -> web.StreamResponse:
        self.session(request)
        order = self.parse_order(await self.json_body(request))
        if self.sim.world.instrument(order["symbol"]) is None:
            raise Refusal(404, "INSTRUMENT_NOT_FOUND", f"Unknown instrument {order['symbol']}")
        if self.sim.config.fault("precheck-no-bp"):
            return web.json_response({"status": "OK", "metrics": {"potentialDayTrader": False},
                                      "warnings": ["Buying power is not available right now"]})
        world = self.sim.world
        price = order["limit"] or order["stop"] or world.price(order["symbol"])
        cost = round(abs(order["quantity"]) * price, 2)
        bp = (world.metrics.get(order["account_id"]) or {}).get("stockBuyingPower") or 0.0
        if order["quantity"] > 0 and order["position_effect"] != "CLOSING" and cost > bp:
            raise Refusal(400, "INSUFFICIENT_BUYING_POWER",
                          f"Insufficient buying power: the order needs {cost:.2f}, {bp:.2f} is available")
        return web.json_response({"resultingBP": round(bp - cost, 2), "estimatedBPEffect": -cost,
                                  "metrics": {"potentialDayTrader": False, "stockBuyingPower": bp}})

    async def place_order(self, request: web.Request) -> web.StreamResponse:
        self.session(request)
        order = self.parse_order(await self.json_body(request))
        account_id = order["account_id"]
        forced = self.sim.config.fault("reject-reason")
        result = self.sim.world.place_order(**order, forced_reject=str(forced) if forced is not None else None)
        booked = result["order"]
        messages = [("ORDERS", self.sim.world.orders[account_id], self.account_of(account_id)["id"])]
        foreign = self.sim.config.fault("foreign-rejection")
        if foreign:
            messages.insert(0, ("MESSAGE", [{"messageCategory": "TRADE_LOG", "parametersTO": {
                "orderStatus": "REJECTED", "rejectReason": "other order rejected", "symbol": order["symbol"],
                "orderKey": str(foreign), "orderCode": str(foreign)}}], account_id))
        if result["reject_reason"]:
            messages.append(("MESSAGE", [{"messageCategory": "TRADE_LOG", "parametersTO": {
                "orderStatus": "REJECTED", "rejectReason": result["reject_reason"], "symbol": order["symbol"],
                "orderKey": booked["orderCode"], "orderCode": booked["orderCode"]}}], account_id))
        if result["position_changed"]:
            messages.append(("POSITIONS", self.sim.world.positions[account_id], account_id))
        if not self.sim.config.fault("quiet-orders"):
            self.push_later(self.account_connections(account_id), messages)
        if self.sim.config.fault("drop-after-order"):
            drop_connection(request)
        return web.json_response({"orderId": booked["orderId"], "orderChainId": booked["orderChainId"],
                                  "requestId": order["request_id"], "status": booked["status"]})

    async def cancel_order(self, request: web.Request) -> web.StreamResponse:
        self.session(request)
        params = self.query(request)
        account_id = self.required(params, "accountId")
        chain_id = self.required(params, "orderChainId")
        account = self.account_of(account_id)
        order = self.sim.world.cancel_order(account_id, chain_id)
        self.push_later(self.account_connections(account_id),
                        [("ORDERS", self.sim.world.orders[account_id], account["id"])])
        return web.json_response({"orderChainId": order["orderChainId"], "status": order["status"]})

    async def close_position(self, request: web.Request) -> web.StreamResponse:
        session = self.session(request)
        data = await self.json_body(request)
        key = data.get("positionKey") if isinstance(data, dict) else None
        if not isinstance(key, dict) or not isinstance(data.get("requestId"), str) or not data["requestId"]:
            raise Refusal(400, "VALIDATION_ERROR", "positionKey (object) and requestId (text) are required")
        for name in ("positionCode", "symbol"):
            if not isinstance(key.get(name), str):
                raise Refusal(400, "VALIDATION_ERROR", f"positionKey.{name} must be a text")
        account_id = key.get("accountId", session.current_account)
        if not isinstance(account_id, str) or not account_id:
            raise Refusal(400, "VALIDATION_ERROR", "No account for the position")
        account = self.account_of(account_id)
        closing = self.sim.world.close_position(account_id, key["positionCode"], key["symbol"],
                                                data["requestId"])
        self.push_later(self.account_connections(account_id), [
            ("ORDERS", self.sim.world.orders[account_id], account["id"]),
            ("POSITIONS", self.sim.world.positions.get(account_id, []), account_id)])
        return web.json_response({"requestId": data["requestId"], "orderId": closing["orderId"],
                                  "status": closing["status"]})

    # ----- symbols, instruments, quotes -----

    async def suggest(self, request: web.Request) -> web.StreamResponse:
        self.session(request)
        pairs = parse_qsl(request.raw_path.partition("?")[2], keep_blank_values=True)
        texts = [v for n, v in pairs if n == "text"]
        if len(texts) != 1:
            raise Refusal(400, "BAD_QUERY", "Query parameter text is required once")
        text = texts[0].lower()
        types = [v for n, v in pairs if n == "instrumentTypes"] or ["STOCK", "ETF"]
        suggests = [{
            "id": i["id"], "name": i["symbol"], "description": i["description"], "type": i["type"],
            "exchange": i["additionalFields"].get("exchange"), "tickSize": i["priceIncrement"],
        } for i in self.sim.world.instruments
            if i["type"] in types and (i["symbol"].lower().startswith(text) or text in i["description"].lower())]
        hostile = self.sim.config.fault("hostile-text")
        if hostile is not None:
            suggests = with_text_appended(suggests, str(hostile))
        root = {"suggests": suggests}
        return web.json_response([root] if self.sim.config.fault("suggest-array") else {"root": root},
                                 dumps=lambda d: json.dumps(d, ensure_ascii=False))

    async def instrument_info(self, request: web.Request) -> web.StreamResponse:
        self.session(request)
        params = self.query(request)
        symbol = self.required(params, "symbol")
        instrument = self.sim.world.instrument(symbol)
        if instrument is None:
            raise Refusal(404, "INSTRUMENT_NOT_FOUND", f"No instrument {symbol!r}")
        reply = dict(instrument)
        if params.get("withExDividends") == "true":
            reply["exDividends"] = []
        hostile = self.sim.config.fault("hostile-text")
        if hostile is not None:
            reply = with_text_appended(reply, str(hostile))
            reply["additionalFields"] = dict(reply.get("additionalFields") or {}, **{str(hostile): "value"})
        huge = "__sim_huge_number__"
        if self.sim.config.fault("instrument-huge-number"):
            reply["lotSize"] = huge
        return web.json_response(reply, dumps=lambda d: json.dumps(d, ensure_ascii=False).replace(
            json.dumps(huge), "1e999"))

    async def _symbol_list(self, request: web.Request, name: str) -> List[str]:
        data = await self.json_body(request)
        symbols = data.get(name) if isinstance(data, dict) else None
        if not isinstance(symbols, list) or not all(isinstance(s, str) for s in symbols):
            raise Refusal(400, "VALIDATION_ERROR", f"{name} must be a list of texts")
        return symbols

    async def subscribe_instruments(self, request: web.Request) -> web.StreamResponse:
        session = self.session(request)
        symbols = await self._symbol_list(request, "instruments")
        known = [i for i in self.sim.world.instruments if i["symbol"] in symbols]
        if known:
            self.push_later(self.reply_connections(request, session), [("INSTRUMENTS", known, NO_ACCOUNT)])
        return web.json_response({"subscribed": [i["symbol"] for i in known]})

    async def subscribe_market_data(self, request: web.Request) -> web.StreamResponse:
        session = self.session(request)
        added = await self._symbol_list(request, "symbolsToAdd")
        await self._symbol_list(request, "symbolsToRemove")
        targets = self.reply_connections(request, session)
        self.push_later(targets, market_messages(self.sim.world, added))
        period = self.sim.config.fault("quote-stream")
        if period is not None:
            for conn in targets:
                self._stream_quotes(conn, added, float(period), 1)
        return web.json_response({})

    def _stream_quotes(self, conn: PushConnection, symbols: List[str], period: float, tick: int) -> None:
        """Keeps a subscribed connection's quotes moving, as a live market does."""
        def next_tick():
            if not conn.open:
                return
            send_messages(conn, ticking_quotes(self.sim.world, symbols, tick))
            self._stream_quotes(conn, symbols, period, tick + 1)
        conn.later(max(period, 0.01), next_tick)

    # ----- history and short locates -----

    async def history(self, request: web.Request) -> web.StreamResponse:
        session = self.session(request)
        params = self.query(request)
        from_ms, to_ms = self.integer(params, "from"), self.integer(params, "to")
        account_id = session.current_account
        orders = [] if self.sim.config.fault("history-empty") else \
            self.sim.world.history_orders(account_id, from_ms, to_ms)
        hostile = self.sim.config.fault("hostile-text")
        if hostile is not None:
            orders = with_text_appended(orders, str(hostile))
        oversized = self.sim.config.fault("history-oversized")
        if oversized is not None:
            orders = padded_orders(orders, int(oversized))
        account = self.sim.world.account(account_id) if account_id else None
        targets = self.reply_connections(request, session)
        self.push_later(targets, [("ORDERS", orders, account["id"] if account else NO_ACCOUNT)])
        delay = self.sim.config.fault("close-after-history")
        if delay is not None:
            for conn in self.sim.hub.for_session(session):
                conn.later(PUSH_AFTER_REPLY + float(delay), conn.close)
        return web.json_response({"status": "OK"})

    async def locate_issue(self, request: web.Request) -> web.StreamResponse:
        self.session(request)
        params = self.query(request)
        account_id = self.required(params, "accountId")
        symbol = self.required(params, "symbol")
        quantity = self.integer(params, "quantity")
        if quantity <= 0:
            raise Refusal(400, "BAD_QUERY", "quantity must be positive")
        self.account_of(account_id)
        world = self.sim.world
        order = world.issue_locate(account_id, symbol, quantity)
        oid = str(order["orderId"])
        self.push_later(self.account_connections(account_id), [("SHORT_LOCATE_ORDER", [dict(order)], account_id)])
        self.after(LOCATE_OFFER_DELAY, lambda: self.push_now(
            self.account_connections(account_id),
            [("SHORT_LOCATE_ORDER", [world.offer_locate(account_id, oid)], account_id)]))
        return web.json_response({"orderId": order["orderId"], "state": order["state"]})

    async def locate_accept(self, request: web.Request) -> web.StreamResponse:
        self.session(request)
        params = self.query(request)
        account_id = self.required(params, "accountId")
        locate_id = self.required(params, "shortLocateOrderId")
        world = self.sim.world
        order = dict(world.accept_locate(account_id, locate_id))
        self.push_later(self.account_connections(account_id), [("SHORT_LOCATE_ORDER", [order], account_id)])
        self.after(LOCATE_OFFER_DELAY, lambda: self.push_now(
            self.account_connections(account_id),
            [("SHORT_LOCATE_ORDER", [world.fill_locate(account_id, locate_id)], account_id)]))
        return web.json_response({"orderId": order["orderId"], "state": order["state"]})

    async def locate_decline(self, request: web.Request) -> web.StreamResponse:
        self.session(request)
        params = self.query(request)
        account_id = self.required(params, "accountId")
        locate_id = self.required(params, "locateId")
        order = self.sim.world.decline_locate(account_id, locate_id)
        update = {"id": str(order["orderId"]), "symbol": order["symbol"], "destination": order["provider"],
                  "requestedQuantity": order["requestedQuantity"], "status": "DECLINED",
                  "createdTime": order["createdTime"], "message": "Declined by the user"}
        self.push_later(self.account_connections(account_id), [("SHORT_LOCATE_UPDATE", update, account_id)])
        return web.json_response({"orderId": order["orderId"], "state": "DECLINED"})
