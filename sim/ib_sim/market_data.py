"""Market data: REQ_MKT_DATA streams, CANCEL_MKT_DATA, REQ_MARKET_DATA_TYPE.

Every symbol has one quote book (bid, ask, last and their sizes) that a ticker
task moves a cent at a time every `interval` seconds while someone watches it;
each change goes to every stream of the symbol as TICK_PRICE (with the size)
plus a repeated TICK_SIZE, and a trade also as the last-trade time
(TICK_STRING 45). A stream starts with MARKET_DATA_TYPE, TICK_REQ_PARAMS and
the current book. Delayed streams use the delayed tick ids (66-71, 88).

While the gateway's link to IB is lost (notice 1100) no tick goes out and
new requests wait unanswered; when it comes back with its data lost (1101)
every stream is gone, with its data kept (1102) every stream gets the
current book again.

Switches: `no-live-data` (the account has no live subscription: a live
request is refused with 354; after REQ_MARKET_DATA_TYPE 3 or 4 the request is
served delayed after notice 10167, or, with `=none`, refused with 10168) and
`market-data-lines=N` (error 101 beyond N streams on a connection).
"""

from __future__ import annotations

import asyncio
import decimal
import time
from dataclasses import dataclass, field

from . import scenarios
from .wire import decimal_text, java_double

TICK_PRICE = 1
TICK_SIZE = 2
TICK_GENERIC = 45
TICK_STRING = 46
TICK_SNAPSHOT_END = 57
MARKET_DATA_TYPE = 58
TICK_REQ_PARAMS = 81

LIVE, FROZEN, DELAYED, DELAYED_FROZEN = 1, 2, 3, 4

# (price tick, size tick) per side, live and delayed; then the last-trade time.
_TICKS = {
    False: {"bid": (1, 0), "ask": (2, 3), "last": (4, 5), "time": 45},
    True: {"bid": (66, 69), "ask": (67, 70), "last": (68, 71), "time": 88},
}


def tick_price(req_id: int, tick_type: int, price: float, size, attr_mask: int = 0) -> list[str]:
    return [str(TICK_PRICE), "6", str(req_id), str(tick_type), java_double(price),
            "" if size is None else decimal_text(size), str(attr_mask)]


def tick_size(req_id: int, tick_type: int, size) -> list[str]:
    return [str(TICK_SIZE), "6", str(req_id), str(tick_type), decimal_text(size)]


def tick_string(req_id: int, tick_type: int, value: str) -> list[str]:
    return [str(TICK_STRING), "6", str(req_id), str(tick_type), value]


def tick_generic(req_id: int, tick_type: int, value: float) -> list[str]:
    return [str(TICK_GENERIC), "6", str(req_id), str(tick_type), java_double(value)]


def market_data_type(req_id: int, kind: int) -> list[str]:
    return [str(MARKET_DATA_TYPE), "1", str(req_id), str(kind)]


def tick_req_params(req_id: int, min_tick: float) -> list[str]:
    return [str(TICK_REQ_PARAMS), str(req_id), java_double(min_tick), "9c0001", "3"]


def tick_snapshot_end(req_id: int) -> list[str]:
    return [str(TICK_SNAPSHOT_END), "1", str(req_id)]


@dataclass
class Book:
    bid: float
    ask: float
    last: float
    bid_size: decimal.Decimal = decimal.Decimal(100)
    ask_size: decimal.Decimal = decimal.Decimal(200)
    last_size: decimal.Decimal = decimal.Decimal(50)
    last_time: int = field(default_factory=lambda: int(time.time()))


@dataclass
class Stream:
    conn: object
    req_id: int
    symbol: str
    delayed: bool


class MarketData:
    def __init__(self, gateway, interval: float = 0.5):
        self.gateway = gateway
        self.interval = interval
        self.books: dict[str, Book] = {}
        self.streams: dict[tuple[int, int], Stream] = {}  # (connection, reqId)
        self.types: dict[int, int] = {}  # connection -> requested market data type
        self._tickers: dict[str, asyncio.Task] = {}
        self._step = 0
        self.link_lost = False  # the gateway's link to IB is down: nothing is published

    # ---- requests ------------------------------------------------------
    def set_type(self, conn, values: dict) -> None:
        self.types[conn.number] = int(values["marketDataType"])

    def request(self, conn, values: dict) -> None:
        self._forget_closed()
        req_id = int(values["reqId"])
        details = self._contract(values)
        g = self.gateway
        if details is None:
            g._error(conn, req_id, 200, "No security definition has been found for the request")
            return
        if (conn.number, req_id) in self.streams:
            g._error(conn, req_id, 102, "Duplicate ticker ID.")
            return
        limit = g.switches.int_value("market-data-lines")
        if limit > 0 and sum(1 for key in self.streams if key[0] == conn.number) >= limit:
            g._error(conn, req_id, 101, "Max number of tickers has been reached.")
            return
        wanted = self.types.get(conn.number, LIVE)
        delayed = False
        no_live = g.switches.value("no-live-data")
        if no_live is not None:
            if wanted in (LIVE, FROZEN):
                g._error(conn, req_id, 354, "Requested market data is not subscribed.")
                return
            if no_live == "none":
                g._error(conn, req_id, 10168,
                         "Requested market data is not subscribed. Delayed market data is not enabled.")
                return
            g._error(conn, req_id, 10167,
                     "Requested market data is not subscribed. Displaying delayed market data.")
            delayed = True
        symbol = details.contract.symbol
        book = self._book(details)
        conn.send(market_data_type(req_id, DELAYED if delayed else LIVE))
        conn.send(tick_req_params(req_id, details.min_tick))
        stream = Stream(conn, req_id, symbol, delayed)
        for side in ("bid", "ask", "last"):
            self._send_side(stream, book, side)
        if values.get("snapshot") == "1":
            conn.send(tick_snapshot_end(req_id))
            return
        self.streams[(conn.number, req_id)] = stream
        if symbol not in self._tickers and self.interval > 0:
            self._tickers[symbol] = asyncio.get_running_loop().create_task(self._tick(symbol))

    def cancel(self, conn, values: dict) -> None:
        req_id = int(values["reqId"])
        if self.streams.pop((conn.number, req_id), None) is None:
            self.gateway._error(conn, req_id, 300, f"Can't find EId with tickerId:{req_id}")

    # ---- quotes --------------------------------------------------------
    def set_quote(self, symbol: str, changes: dict[str, str]) -> bool:
        """Change a symbol's book (bid, ask, last, bid_size, ask_size, last_size)
        and report the changed sides to every stream of the symbol."""
        details = scenarios.find_details(symbol)
        if details is None:
            return False
        book = self._book(details)
        prices, sizes = set(), set()
        for name, text in changes.items():
            if name not in ("bid", "ask", "last", "bid_size", "ask_size", "last_size"):
                raise ValueError(f"unknown quote field {name!r}")
            value = decimal.Decimal(text) if name.endswith("_size") else float(text)
            setattr(book, name, value)
            (sizes if name.endswith("_size") else prices).add(name.split("_")[0])
        if "last" in prices:
            book.last_time = int(time.time())
        # A new price goes out as TICK_PRICE (with its size, repeated as TICK_SIZE); a size
        # that changes on its own goes out as TICK_SIZE only, as TWS sends it.
        self._publish(symbol, [s for s in ("bid", "ask", "last") if s in prices],
                      [s for s in ("bid", "ask", "last") if s in sizes and s not in prices])
        return True

    # ---- the gateway's link to IB ---------------------------------------
    def lose_link(self) -> None:
        self.link_lost = True

    def restore_link(self, data_kept: bool) -> None:
        """1102 keeps every stream and sends each its current book; 1101 forgets
        them all: the client has to request its market data again."""
        self.link_lost = False
        self._forget_closed()
        if not data_kept:
            self.streams.clear()
            return
        for stream in list(self.streams.values()):
            for side in ("bid", "ask", "last"):
                self._send_side(stream, self.books[stream.symbol], side)

    def active(self) -> list[dict]:
        self._forget_closed()
        return [{"conn": s.conn.number, "req_id": s.req_id, "symbol": s.symbol, "delayed": s.delayed}
                for s in self.streams.values()]

    # ---- internals -----------------------------------------------------
    def _contract(self, values: dict):
        con_id = values.get("conId", "")
        symbol = values.get("symbol", "").upper()
        for d in scenarios.catalog():
            if con_id not in ("", "0"):
                if str(d.contract.con_id) == con_id:
                    return d
            elif d.contract.symbol == symbol and values.get("secType", "STK") in ("STK", ""):
                return d
        return None

    def _book(self, details) -> Book:
        symbol = details.contract.symbol
        if symbol not in self.books:
            last = details.last_price
            self.books[symbol] = Book(bid=round(last - 0.01, 2), ask=round(last + 0.01, 2), last=last)
        return self.books[symbol]

    def _send_side(self, stream: Stream, book: Book, side: str) -> None:
        ticks = _TICKS[stream.delayed]
        price_type, size_type = ticks[side]
        price = getattr(book, side)
        size = getattr(book, side + "_size")
        stream.conn.send(tick_price(stream.req_id, price_type, price, size, 1 if side != "last" else 0))
        stream.conn.send(tick_size(stream.req_id, size_type, size))  # TWS repeats the size on its own
        if side == "last":
            stream.conn.send(tick_string(stream.req_id, ticks["time"], str(book.last_time)))

    def _publish(self, symbol: str, sides: list[str], sizes_only: list[str] = ()) -> None:
        self._forget_closed()
        if self.link_lost:
            return
        book = self.books[symbol]
        for stream in list(self.streams.values()):
            if stream.symbol == symbol:
                for side in sides:
                    self._send_side(stream, book, side)
                for side in sizes_only:
                    size_type = _TICKS[stream.delayed][side][1]
                    stream.conn.send(tick_size(stream.req_id, size_type, getattr(book, side + "_size")))

    def _forget_closed(self) -> None:
        for key in [k for k, s in self.streams.items() if s.conn.closed or s.conn.closing]:
            del self.streams[key]

    async def _tick(self, symbol: str) -> None:
        """Move the book while the symbol has streams: bid and ask by a cent in a
        +,+,-,- pattern, and a trade at the new mid-ish price every other step."""
        try:
            while True:
                await asyncio.sleep(self.interval)
                self._forget_closed()
                if not any(s.symbol == symbol for s in self.streams.values()):
                    return
                self._step += 1
                move = 0.01 if self._step % 4 in (1, 2) else -0.01
                book = self.books[symbol]
                book.bid = round(book.bid + move, 2)
                book.ask = round(book.ask + move, 2)
                sides = ["bid", "ask"]
                if self._step % 2 == 0:
                    book.last = book.ask
                    book.last_size = decimal.Decimal(10 * (1 + self._step % 5))
                    book.last_time = int(time.time())
                    sides.append("last")
                self._publish(symbol, sides)
        finally:
            self._tickers.pop(symbol, None)
