"""The gateway: handshake, session start, and the answers to every request."""

from __future__ import annotations

import asyncio
import struct
import time

from . import history
from . import incoming as req
from . import outgoing as out
from . import scenarios
from .connection import ClientConnection, log
from .market_data import MarketData
from .orders import OrderBook
from .recorder import Recorder
from .switches import Switches
from .wire import API_PREFIX, MAX_PAYLOAD, MalformedMessage, parse_version_range, split_fields

FARM_NOTICES = [
    (2104, "Market data farm connection is OK:usfarm"),
    (2106, "HMDS data farm connection is OK:ushmds"),
    (2158, "Sec-def data farm connection is OK:secdefil"),
]

# The gateway's notices about its own link to IB's servers (ERR_MSG with id -1). The
# API connection stays up through all three.
LINK_NOTICES = {
    1100: "Connectivity between IB and Trader Workstation has been lost.",
    1101: "Connectivity between IB and Trader Workstation has been restored - data lost.",
    1102: "Connectivity between IB and Trader Workstation has been restored - data maintained.",
}

# Requests that need IB's servers: while the link is down the gateway leaves them
# unanswered (account, position and order data it keeps itself are still served).
NEEDS_IB_SERVERS = {req.REQ_CONTRACT_DATA, req.REQ_MATCHING_SYMBOLS, req.REQ_MKT_DATA, req.REQ_EXECUTIONS}

# Order id of the broken OPEN_ORDER that the malformed-open-order switch adds.
MALFORMED_ORDER_ID = 9999


def _now_ms() -> int:
    return int(time.time() * 1000)


class Gateway:
    def __init__(self, server_version: int = 200, scenario: str = "default", switches: Switches | None = None,
                 recorder: Recorder | None = None, pnl_interval: float = 1.0, fill_delay: float = 0.1,
                 verbose: bool = False, quote_interval: float = 0.5):
        self.server_version = server_version
        self.scenario = scenarios.build(scenario)
        self.book = OrderBook(self.scenario)
        self.book.executions.extend(history.scripted_executions(self.scenario))
        self.market = MarketData(self, quote_interval)
        self.switches = switches or Switches()
        self.recorder = recorder or Recorder()
        self.pnl_interval = pnl_interval
        self.fill_delay = fill_delay
        self.verbose = verbose
        self.connections: dict[int, ClientConnection] = {}
        self.connections_total = 0
        self.max_rate = 0
        self.pacing_disconnects = 0
        self.paced_messages = 0
        self._fill_tasks: dict[int, asyncio.Task] = {}
        self.refuse_until = 0.0  # monotonic time until which a reset refuses connections

    # ---- connection life ----------------------------------------------
    async def serve_client(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.connections_total += 1
        number = self.connections_total
        conn = ClientConnection(number, reader, writer, fragment=lambda: self.switches.on("fragment"))
        self.connections[number] = conn
        peer = writer.get_extra_info("peername")
        try:
            if time.monotonic() < self.refuse_until:
                # The gateway is restarting after its reset: nobody listens yet.
                self.recorder.event(number, "refused", "reset")
                log(f"conn {number} from {peer}: refused (restarting after a reset)")
                conn.reset("refused during a reset")
                return
            refuse = self.switches.value("refuse")
            if refuse is not None:
                self.recorder.event(number, "refused", refuse)
                log(f"conn {number} from {peer}: refused ({refuse})")
                if refuse == "reset":
                    conn.reset("refused with a reset")
                    return
                conn.close_after_flush("refused")
                while await reader.read(65536):
                    pass
                return
            self.recorder.event(number, "accepted", f"{peer}")
            if not await self._handshake(conn):
                return
            await self._read_requests(conn)
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            if not conn.closed:
                conn.close_reason = conn.close_reason or "closed by client"
        except MalformedMessage as err:
            conn.close_reason = f"malformed frame: {err}"
        finally:
            await conn.finish(conn.close_reason or "closed by client")
            self.connections.pop(number, None)
            self.recorder.event(number, "closed", conn.close_reason, conn.client_id)
            log(f"conn {number} (client id {conn.client_id}) closed: {conn.close_reason}")

    async def _handshake(self, conn: ClientConnection) -> bool:
        prefix = await conn.reader.readexactly(4)
        if prefix != API_PREFIX:
            conn.drop(f"bad prefix {prefix!r}")
            return False
        (length,) = struct.unpack(">I", await conn.reader.readexactly(4))
        if length > MAX_PAYLOAD:
            conn.drop(f"version string length {length}")
            return False
        text = (await conn.reader.readexactly(length)).decode("utf-8", errors="replace")
        self.recorder.message(conn.number, None, None, "HANDSHAKE", [text], None, time.time())
        try:
            low, high, options = parse_version_range(text)
        except MalformedMessage as err:
            conn.drop(str(err))
            return False
        if self.switches.on("stall-handshake"):
            log(f"conn {conn.number}: stalling after version string {text!r}")
            await conn.reader.read()  # until the client gives up
            conn.close_reason = "closed by client during stalled handshake"
            return False
        conn.paced_by_server = "+PACEAPI" in options.split()
        bad = self.switches.value("bad-version")
        answer = int(bad) if bad is not None else min(high, self.server_version)
        conn.server_version = answer
        stamp = time.strftime("%Y%m%d %H:%M:%S", time.gmtime()) + " Greenwich Mean Time"
        conn.send(out.handshake_reply(answer, stamp))
        self.recorder.event(conn.number, "handshake", f"client {text!r}, answered {answer}")
        log(f"conn {conn.number}: client offers {text!r}, answering server version {answer}")
        return True

    async def _read_requests(self, conn: ClientConnection) -> None:
        while True:
            (length,) = struct.unpack(">I", await conn.reader.readexactly(4))
            if length > MAX_PAYLOAD:
                raise MalformedMessage(f"frame length {length} above {MAX_PAYLOAD}")
            payload = await conn.reader.readexactly(length)
            arrival = time.time()
            try:
                fields = split_fields(payload)
            except MalformedMessage as err:
                self.recorder.message(conn.number, conn.client_id, None, "MALFORMED",
                                      [payload.decode("utf-8", errors="replace")], str(err), arrival)
                log(f"conn {conn.number}: malformed message: {err}")
                continue
            msg_id = int(fields[0]) if fields[0].lstrip("-").isdigit() else None
            values, layout_error = req.decode(fields, conn.server_version)
            name = req.NAMES.get(msg_id, f"UNKNOWN_{fields[0]}")
            if msg_id == req.START_API and not layout_error and conn.client_id is None:
                conn.client_id = int(values["clientId"])
            self.recorder.message(conn.number, conn.client_id, msg_id, name, fields, layout_error, arrival)
            if self.verbose:
                log(f"conn {conn.number} <- {name} {fields[1:]}")
            if layout_error:
                log(f"conn {conn.number}: {name} does not fit the layout at server version "
                    f"{conn.server_version}: {layout_error}")

            rate = conn.rate.add(arrival)
            self.max_rate = max(self.max_rate, rate)
            limit = self.switches.int_value("pacing-limit")
            if limit > 0 and conn.paced_by_server:
                # +PACEAPI: hold the request back instead of disconnecting.
                if conn.handled.add(time.time(), count=False) >= limit:
                    self.paced_messages += 1
                    while conn.handled.add(time.time(), count=False) >= limit:
                        await asyncio.sleep(0.01)
                conn.handled.add(time.time())
            elif limit > 0 and rate > limit and not conn.closing:
                self.pacing_disconnects += 1
                conn.send(out.error(conn.server_version, -1, 100,
                                    "Max rate of messages per second has been exceeded.", _now_ms()))
                conn.close_after_flush(f"pacing: {rate} messages in one second (limit {limit})")
                continue

            if layout_error and self.switches.on("strict"):
                ident = int(values.get("orderId") or values.get("reqId") or -1)
                conn.send(out.error(conn.server_version, ident, 320,
                                    f"Error reading request. Message id {fields[0]}. {layout_error}", _now_ms()))
                continue
            if conn.closing:
                continue  # a close is on its way; the gateway no longer answers
            if not conn.started and msg_id != req.START_API:
                log(f"conn {conn.number}: {name} before START_API ignored")
                continue
            try:
                self._dispatch(conn, msg_id, values, layout_error)
            except (KeyError, ValueError) as err:
                log(f"conn {conn.number}: could not act on {name}: {err!r}")

    # ---- requests ------------------------------------------------------
    def _dispatch(self, conn: ClientConnection, msg_id: int | None, values: dict, layout_error: str | None) -> None:
        handler = {
            req.START_API: self._start_api,
            req.REQ_IDS: lambda c, v: c.send(out.next_valid_id(self.book.next_order_id)),
            req.REQ_MANAGED_ACCTS: lambda c, v: c.send(out.managed_accounts(self.scenario.accounts)),
            req.REQ_ACCOUNT_SUMMARY: self._account_summary,
            req.CANCEL_ACCOUNT_SUMMARY: lambda c, v: c.summary_requests.discard(int(v["reqId"])),
            req.REQ_POSITIONS: self._positions,
            req.CANCEL_POSITIONS: self._cancel_positions,
            req.REQ_ALL_OPEN_ORDERS: lambda c, v: self._open_orders(c, None),
            req.REQ_OPEN_ORDERS: lambda c, v: self._open_orders(c, c.client_id),
            req.REQ_PNL: self._pnl,
            req.CANCEL_PNL: self._cancel_pnl,
            req.PLACE_ORDER: self._place_order,
            req.CANCEL_ORDER: self._cancel_order,
            req.REQ_GLOBAL_CANCEL: self._global_cancel,
            req.REQ_MATCHING_SYMBOLS: self._matching_symbols,
            req.REQ_CONTRACT_DATA: self._contract_data,
            req.REQ_CURRENT_TIME: lambda c, v: c.send(out.current_time(int(time.time()))),
            req.REQ_CURRENT_TIME_IN_MILLIS: lambda c, v: c.send(out.current_time_in_millis(_now_ms())),
            req.REQ_EXECUTIONS: self._executions,
            req.REQ_MKT_DATA: self.market.request,
            req.CANCEL_MKT_DATA: self.market.cancel,
            req.REQ_MARKET_DATA_TYPE: self.market.set_type,
        }.get(msg_id)
        if handler is None:
            log(f"conn {conn.number}: message id {msg_id} is not served; ignored")
            return
        if self.market.link_lost and msg_id in NEEDS_IB_SERVERS:
            log(f"conn {conn.number}: {req.NAMES.get(msg_id)} left unanswered: the link to IB is down")
            return
        handler(conn, values)

    def _error(self, conn: ClientConnection, ident: int, code: int, text: str) -> None:
        conn.send(out.error(conn.server_version, ident, code, text, _now_ms()))

    def _start_api(self, conn: ClientConnection, values: dict) -> None:
        if conn.started:
            return
        client_id = int(values["clientId"])
        in_use = any(c.started and c.client_id == client_id and not c.closed
                     for c in self.connections.values() if c is not conn)
        if in_use or self.switches.on("duplicate-client-id"):
            self._error(conn, -1, 326, "Unable to connect as the client id is already in use. "
                                       "Retry with a unique client id.")
            conn.close_after_flush(f"duplicate client id {client_id}")
            return
        conn.started = True
        self.recorder.event(conn.number, "started", f"client id {client_id}", client_id)
        conn.send(out.managed_accounts(self.scenario.accounts))
        conn.send(out.next_valid_id(self.book.next_order_id))
        for code, text in FARM_NOTICES:
            self._error(conn, -1, code, text)
        if self.market.link_lost:
            self._error(conn, -1, 1100, LINK_NOTICES[1100])
        drop_after = self.switches.value("drop-after")
        if drop_after is not None:
            asyncio.get_running_loop().call_later(
                float(drop_after), conn.drop, f"drop-after {drop_after}s")

    def _account_summary(self, conn: ClientConnection, values: dict) -> None:
        req_id = int(values["reqId"])
        limit = self.switches.int_value("summary-limit")
        if limit > 0 and len(conn.summary_requests) >= limit:
            self._error(conn, req_id, 322, "Error processing request.-'bd' : cause - Maximum number of "
                                           "account summary requests exceeded")
            return
        conn.summary_requests.add(req_id)
        drop_at = self.switches.int_value("drop-mid-summary", -1)
        sent = 0
        for account, tag, value, currency in self._summary_rows(values.get("tags", "")):
            if sent == drop_at:
                conn.close_after_flush(f"drop-mid-summary after {sent} rows")
                return
            conn.send(out.account_summary(req_id, account, tag, value, currency))
            sent += 1
        conn.send(out.account_summary_end(req_id))

    def _summary_rows(self, tags_text: str):
        """Rows account by account: the plain tags in the order asked, then the
        ledger rows ($LEDGER = BASE, $LEDGER:ALL = every currency, $LEDGER:CCY)."""
        tags = [t.strip() for t in tags_text.split(",") if t.strip()]
        for account in self.scenario.accounts:
            table = self.scenario.summary.get(account)
            if not table:
                continue
            values = {tag: (value, currency) for tag, value, currency in table["tags"]}
            for tag in tags:
                if tag in values:
                    yield (account, tag) + values[tag]
            for tag in tags:
                if not tag.startswith("$LEDGER"):
                    continue
                _, _, which = tag.partition(":")
                currencies = list(table["ledger"]) if which == "ALL" else ["BASE" if not which else which]
                for currency in currencies:
                    for ledger_tag, value in table["ledger"].get(currency, []):
                        yield account, ledger_tag, value, currency

    def _positions(self, conn: ClientConnection, values: dict) -> None:
        conn.positions_active = True
        drop_at = self.switches.int_value("drop-mid-positions", -1)
        for sent, row in enumerate(self.scenario.positions):
            if sent == drop_at:
                conn.close_after_flush(f"drop-mid-positions after {sent} rows")
                return
            conn.send(out.position(row.account, row.contract, row.quantity, row.avg_cost))
        conn.send(out.position_end())

    def _cancel_positions(self, conn: ClientConnection, values: dict) -> None:
        conn.positions_active = False

    def _open_orders(self, conn: ClientConnection, client_id: int | None) -> None:
        sv = conn.server_version
        malformed = self.switches.value("malformed-open-order")
        orders = self.book.working_orders(client_id)
        if malformed is not None and orders:
            broken = orders[0].copy()
            broken.order_id = MALFORMED_ORDER_ID
            fields = out.open_order(sv, broken)
            if malformed == "truncated":
                fields = fields[:40]
            else:
                fields[2] = "ABC"  # conId
            conn.send(fields)
        drop_at = self.switches.int_value("drop-mid-open-orders", -1)
        for sent, order in enumerate(orders):
            if sent == drop_at:
                conn.close_after_flush(f"drop-mid-open-orders after {sent} orders")
                return
            if order.status_report == "before":
                conn.send(out.order_status(sv, order))
            conn.send(out.open_order(sv, order))
            if order.status_report == "after":
                conn.send(out.order_status(sv, order))
        conn.send(out.open_order_end())

    def _pnl(self, conn: ClientConnection, values: dict) -> None:
        req_id = int(values["reqId"])
        account = values.get("account", "")
        base = self.scenario.pnl.get(account)
        if base is None:
            log(f"conn {conn.number}: no P&L for account {account!r}; request {req_id} stays silent")
            return
        old = conn.pnl_tasks.pop(req_id, None)
        if old:
            old.cancel()
        conn.pnl_tasks[req_id] = asyncio.get_running_loop().create_task(self._stream_pnl(conn, req_id, base))

    async def _stream_pnl(self, conn: ClientConnection, req_id: int, base: tuple) -> None:
        """One PNL at once, then one every interval: daily and unrealized grow by
        0.5 per update, realized stays."""
        daily, unrealized, realized = base
        tick = 0
        while not conn.closed:
            conn.send(out.pnl(conn.server_version, req_id, daily + 0.5 * tick, unrealized + 0.5 * tick, realized))
            tick += 1
            await asyncio.sleep(self.pnl_interval)

    def _cancel_pnl(self, conn: ClientConnection, values: dict) -> None:
        task = conn.pnl_tasks.pop(int(values["reqId"]), None)
        if task:
            task.cancel()

    def _report(self, events: list, conns: list[ClientConnection]) -> None:
        for conn in conns:
            if conn is None or conn.closed:
                continue
            sv = conn.server_version
            for event in events:
                kind = event[0]
                if kind == "open_order":
                    conn.send(out.open_order(sv, event[1]))
                elif kind == "what_if":
                    conn.send(out.open_order(sv, event[1], preview=event[2]))
                elif kind == "order_status":
                    conn.send(out.order_status(sv, event[1]))
                elif kind == "execution":
                    conn.send(out.execution_data(sv, -1, event[1]))
                elif kind == "commission":
                    conn.send(out.commission_report(event[1]))
                elif kind == "error":
                    self._error(conn, event[1], event[2], event[3])

    def _order_listeners(self, order_id: int) -> list[ClientConnection]:
        """Who hears about an order's changes: the connection that placed it, or,
        for the scripted orders entered "in TWS", every started connection."""
        if order_id in self.book.order_conn:
            owner = self.connections.get(self.book.order_conn[order_id])
            return [owner] if owner is not None else []
        return [c for c in self.connections.values() if c.started]

    # The rejection reason of the hostile-reject switch.
    HOSTILE_REJECT_REASON = "\x1b[2J\x1b]0;PWNED\x07\norder 1 FILLED"

    def _place_order(self, conn: ClientConnection, values: dict) -> None:
        self.book.forced_reject = self.HOSTILE_REJECT_REASON if self.switches.on("hostile-reject") else None
        events, fill_price = self.book.place(conn.number, conn.client_id, values,
                                             self.switches.value("reject-orders"))
        if self.switches.on("drop-after-order") and values.get("whatIf") != "1":
            # The order is booked, but the client hears nothing more: the connection goes.
            conn.drop("drop-after-order")
            return
        if self.switches.on("quiet-orders") and values.get("whatIf") != "1":
            return
        if self.switches.on("outside-hours") and events and events[0][0] == "open_order":
            order = events[0][1]
            events.insert(0, ("error", order.order_id, 399,
                              f"Order Message:\n{order.action} {order.total_quantity} {order.contract.symbol} "
                              "NASDAQ.NMS\nWarning: your order will not be placed at the exchange until "
                              "2026-12-18 09:30:00 US/Eastern"))
            fill_price = None  # nothing trades before the open
        self._report(events, [conn])
        if fill_price is not None:
            order_id = int(values["orderId"])
            old = self._fill_tasks.pop(order_id, None)
            if old:
                old.cancel()
            self._fill_tasks[order_id] = asyncio.get_running_loop().create_task(
                self._fill_later(order_id, fill_price))

    async def _fill_later(self, order_id: int, price: float) -> None:
        await asyncio.sleep(self.fill_delay)
        self._fill_tasks.pop(order_id, None)
        self.fill(order_id, price)

    def fill(self, order_id: int, price: float | None = None) -> bool:
        events = self.book.fill(order_id, price)
        self._report(events, self._order_listeners(order_id))
        if events:
            self._push_position(self.book.orders[order_id])
        return bool(events)

    def _push_position(self, order) -> None:
        """A position subscription that is still open hears about the changed row."""
        for row in self.scenario.positions:
            if row.account == order.account and row.contract.con_id == order.contract.con_id:
                for conn in self.connections.values():
                    if conn.started and conn.positions_active:
                        conn.send(out.position(row.account, row.contract, row.quantity, row.avg_cost))

    def set_status(self, order_id: int, status: str) -> bool:
        """Give an order any status text and report it (OPEN_ORDER + ORDER_STATUS)."""
        order = self.book.orders.get(order_id)
        if order is None:
            return False
        order.status = status
        self._report([("open_order", order.copy()), ("order_status", order.copy())],
                     self._order_listeners(order_id))
        return True

    def _cancel_order(self, conn: ClientConnection, values: dict) -> None:
        order_id = int(values["orderId"])
        order = self.book.orders.get(order_id)
        if order is not None and order.client_id not in (0, conn.client_id) and conn.client_id != 0:
            # Order ids belong to the API client that placed the order: another client's cancel
            # names an order it does not have (client 0 may act on every order).
            self._report([("error", order_id, 10147,
                           f"OrderId {order_id} that needs to be cancelled is not found.")], [conn])
            return
        events = self.book.cancel(order_id)
        task = self._fill_tasks.pop(order_id, None)
        if task and events and events[0][0] == "order_status":
            task.cancel()
        listeners = [conn]
        if events and events[0][0] == "order_status":  # a refusal goes to the requester only
            listeners += [c for c in self._order_listeners(order_id) if c is not conn]
        self._report(events, listeners)

    def _global_cancel(self, conn: ClientConnection, values: dict) -> None:
        # It cancels both API and TWS open orders, those entered in TWS included.
        for order in self.book.working_orders():
            task = self._fill_tasks.pop(order.order_id, None)
            if task:
                task.cancel()
            listeners = [conn] + [c for c in self._order_listeners(order.order_id) if c is not conn]
            self._report(self.book.cancel_order(order), listeners)

    def _matching_symbols(self, conn: ClientConnection, values: dict) -> None:
        pattern = values.get("pattern", "").strip().upper()
        found, seen = [], set()
        if pattern:
            for d in scenarios.catalog():
                c = d.contract
                if c.con_id in seen:
                    continue
                if c.symbol.startswith(pattern) or pattern in d.long_name.upper():
                    found.append(d)
                    seen.add(c.con_id)
        conn.send(out.symbol_samples(conn.server_version, int(values["reqId"]), found))

    def _contract_data(self, conn: ClientConnection, values: dict) -> None:
        req_id = int(values["reqId"])
        con_id = values.get("conId", "")
        symbol = values.get("symbol", "").upper()
        sec_type = values.get("secType", "")
        currency = values.get("currency", "")
        matches = []
        for d in scenarios.catalog():
            c = d.contract
            if con_id not in ("", "0"):
                if str(c.con_id) != con_id:
                    continue
            elif c.symbol != symbol:
                continue
            if sec_type and sec_type != c.sec_type:
                continue
            if currency and currency != c.currency:
                continue
            matches.append(d)
        if not matches:
            self._error(conn, req_id, 200, "No security definition has been found for the request")
            return
        for d in matches:
            conn.send(out.contract_data(conn.server_version, req_id, d))
        conn.send(out.contract_data_end(req_id))

    def _executions(self, conn: ClientConnection, values: dict) -> None:
        req_id = int(values["reqId"])
        for e in self.book.executions:
            if not history.matches(e, values):
                continue
            conn.send(out.execution_data(conn.server_version, req_id, e))
            conn.send(out.commission_report(e))
        conn.send(out.execution_data_end(req_id))

    # ---- control -------------------------------------------------------
    def connectivity(self, code: int) -> int:
        """The gateway's link to IB goes down (1100) or comes back with its market
        data lost (1101) or kept (1102); every started connection hears the notice.
        Returns how many did."""
        if code not in LINK_NOTICES:
            raise ValueError(f"connectivity takes 1100, 1101 or 1102, not {code}")
        if code == 1100:
            self.market.lose_link()
        conns = [c for c in self.connections.values() if c.started and not c.closed and not c.closing]
        for conn in conns:
            self._error(conn, -1, code, LINK_NOTICES[code])
        if code != 1100:
            self.market.restore_link(data_kept=code == 1102)
        self.recorder.event(0, "connectivity", str(code))
        log(f"connectivity {code}: {LINK_NOTICES[code]} ({len(conns)} connections told)")
        return len(conns)

    def reset(self, seconds: float) -> int:
        """The nightly reset: every API connection is dropped and new ones are refused
        for `seconds`; afterwards the gateway is back with its link up."""
        self.refuse_until = time.monotonic() + seconds
        self.market.link_lost = False
        dropped = self.drop_all(f"reset ({seconds} s)")
        self.recorder.event(0, "reset", f"{seconds}")
        return dropped

    def drop_all(self, reason: str) -> int:
        conns = [c for c in self.connections.values() if not c.closed]
        for conn in conns:
            conn.drop(reason)
        return len(conns)

    def stats(self) -> dict:
        return {
            "server_version": self.server_version,
            "scenario": self.scenario.name,
            "connections_total": self.connections_total,
            "connected": [{"conn": c.number, "client_id": c.client_id, "server_version": c.server_version,
                           "max_rate": c.rate.max_rate} for c in self.connections.values() if not c.closed],
            "max_rate": self.max_rate,
            "pacing_disconnects": self.pacing_disconnects,
            "paced_messages": self.paced_messages,
            "next_order_id": self.book.next_order_id,
        }
