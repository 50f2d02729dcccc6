"""Checks of the IB gateway simulator against the published TWS protocol vectors,
plus a few end-to-end runs of the real simulator process over loopback.

Run: /usr/bin/python3 -m unittest discover -s sim/tests
"""

from __future__ import annotations

import dataclasses
import decimal
import json
import os
import socket
import struct
import subprocess
import sys
import unittest

SIM_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, SIM_DIR)

from ib_sim import incoming, outgoing, scenarios  # noqa: E402
from ib_sim.model import Contract, ContractDetails, Execution, Order  # noqa: E402
from ib_sim.wire import frame, java_double, parse_version_range  # noqa: E402

# The repository's copy of the TWS protocol vectors, unless TWS_VECTOR_DIR names another.
VECTOR_DIR = os.environ.get("TWS_VECTOR_DIR",
                            os.path.join(os.path.dirname(SIM_DIR), "tests", "data", "tws-vectors"))


def _load(name: str) -> dict:
    with open(os.path.join(VECTOR_DIR, name), encoding="utf-8") as f:
        return {v["id"]: v for v in json.load(f)["vectors"]}


def _wire_fields(vector: dict) -> list[str]:
    """The vector's fields without the extras some fixtures carry at the end."""
    fields = list(vector["fields"])
    extra = len(vector.get("unconsumed_trailing_fields", []))
    return fields[:len(fields) - extra] if extra else fields


D = decimal.Decimal
AAPL = Contract(265598, "AAPL", "STK", "SMART", "NASDAQ", "USD", "AAPL", "NMS")
TSLA = Contract(76792991, "TSLA", "STK", "SMART", "NASDAQ", "USD", "TSLA", "NMS")


def _aapl_order(status: str) -> Order:
    return Order(5, 100, 600745656, "DU1234567", AAPL, "BUY", D(100), "MKT", status=status)


def _aapl_execution(exchange: str = "IEX") -> Execution:
    contract = dataclasses.replace(AAPL, exchange=exchange)
    return Execution("0000e0d5.67fe667b.01.01", 5, 100, 600745656, "DU1234567", contract,
                     "20250415  19:38:31", exchange, "BOT", D(100), 201.94, D(100), 201.94)


def _samples(vector: dict) -> list[ContractDetails]:
    return [ContractDetails(Contract(d["conId"], d["symbol"], d["secType"], primary_exchange=d["primaryExchange"],
                                     currency=d["currency"]),
                            long_name=d.get("description", ""), derivative_sec_types=d["derivativeSecTypes"])
            for d in vector["expected"]["contractDescriptions"]]


class IncomingVectorsTest(unittest.TestCase):
    """What the simulator sends must equal what TWS sent (or, at 200, the
    re-laid-out captures) field for field and byte for byte."""

    @classmethod
    def setUpClass(cls):
        cls.vectors = {**_load("incoming_fixtures.json"), **_load("incoming_synthetic_sv200.json")}

    def test_messages_match_vectors(self):
        tsla_position = dataclasses.replace(TSLA, exchange="NASDAQ")
        cancelled = Order(41, 100, 71270927, "DU1234567", AAPL, "BUY", D(100), "MKT", status="Cancelled")
        tsla_2023 = Order(13, 100, 1376327563, "DU1234567", TSLA, "BUY", D(100), "MKT", status="PreSubmitted")
        tsla_commission = dataclasses.replace(_aapl_execution(), exec_id="00025b46.63f8f39c.01.01")
        filled = _aapl_order("Filled")
        filled.filled, filled.avg_fill_price, filled.last_fill_price = D(100), 201.94, 201.94
        cases = [
            ("managed_accts_sv173", lambda: outgoing.managed_accounts(["DU1234567"])),
            ("managed_accts_two_accounts", lambda: outgoing.managed_accounts(["DU1234567", "DU7654321"])),
            ("next_valid_id_sv173", lambda: outgoing.next_valid_id(5)),
            ("open_order_aapl_mkt_presubmitted_sv173", lambda: outgoing.open_order(173, _aapl_order("PreSubmitted"))),
            ("open_order_aapl_mkt_filled_sv173", lambda: outgoing.open_order(173, _aapl_order("Filled"))),
            ("open_order_aapl_mkt_presubmitted_sv200_synthetic",
             lambda: outgoing.open_order(200, _aapl_order("PreSubmitted"))),
            ("open_order_tsla_mkt_presubmitted_2023", lambda: outgoing.open_order(164, tsla_2023)),
            ("order_status_presubmitted_sv173", lambda: outgoing.order_status(173, _aapl_order("PreSubmitted"))),
            ("order_status_filled_sv173", lambda: outgoing.order_status(173, filled)),
            ("order_status_cancelled", lambda: outgoing.order_status(164, cancelled)),
            ("execution_data_aapl_sv173", lambda: outgoing.execution_data(173, -1, _aapl_execution())),
            ("execution_data_aapl_sv200_synthetic", lambda: outgoing.execution_data(200, -1, _aapl_execution())),
            ("commission_report_tsla_2023", lambda: outgoing.commission_report(tsla_commission)),
            ("err_2104_farm_ok_sv173",
             lambda: outgoing.error(173, -1, 2104, "Market data farm connection is OK:usfarm", 0)),
            ("err_2104_sv200_synthetic",
             lambda: outgoing.error(200, -1, 2104, "Market data farm connection is OK:usfarm", 1775425766350)),
            ("err_202_order_cancelled", lambda: outgoing.error(164, 41, 202, "Order Canceled - reason:", 0)),
            ("account_summary_accounttype",
             lambda: outgoing.account_summary(9000, "DU1234567", "AccountType", "FA", "")),
            ("account_summary_end", lambda: outgoing.account_summary_end(9000)),
            ("position_tsla", lambda: outgoing.position("DU1234567", tsla_position, D(500), 196.77)),
            ("current_time", lambda: outgoing.current_time(1678890000)),
            ("contract_data_aapl_stk_sv173", lambda: outgoing.contract_data(173, 9000, scenarios.find_details("AAPL"))),
            ("contract_data_aapl_stk_sv200_synthetic",
             lambda: outgoing.contract_data(200, 9000, scenarios.find_details("AAPL"))),
            ("contract_data_end", lambda: outgoing.contract_data_end(9001)),
            ("symbol_samples_tsla_16_sv175",
             lambda: outgoing.symbol_samples(175, 9000, _samples(self.vectors["symbol_samples_tsla_16_sv175"]))),
            ("symbol_samples_sv200_synthetic",
             lambda: outgoing.symbol_samples(200, 9000, _samples(self.vectors["symbol_samples_sv200_synthetic"]))),
            ("pnl_sv135", lambda: outgoing.pnl(135, 9000, 0.1, 0.2, 0.3)),
        ]
        for vector_id, build in cases:
            with self.subTest(vector_id):
                vector = self.vectors[vector_id]
                expected = _wire_fields(vector)
                self.assertEqual(build(), expected)
                if len(expected) == len(vector["fields"]):
                    self.assertEqual(frame(build()).hex(), vector["wire_hex"])

    def test_open_order_at_187_has_the_200_layout_minus_the_later_gates(self):
        at_200 = outgoing.open_order(200, _aapl_order("Submitted"))
        at_187 = outgoing.open_order(187, _aapl_order("Submitted"))
        # 193: extOperator + manualOrderIndicator, 195: 12 preview fields + allocations count,
        # 198: submitter, 199: imbalanceOnly; 189 includeOvernight is already absent at 187.
        self.assertEqual(len(at_200) - len(at_187), 2 + 13 + 1 + 1 + 1)
        self.assertEqual(at_187[:107], at_200[:107])  # identical up to the preview block
        self.assertEqual(at_187[107], "")  # warningText right after the commission currency

    def test_perm_id_needs_64_bits_only_from_191(self):
        order = _aapl_order("Submitted")
        order.perm_id = 4000000013
        self.assertEqual(outgoing.open_order(191, order)[25], "4000000013")
        self.assertLessEqual(int(outgoing.open_order(190, order)[25]), 0x7FFFFFFF)


class HandshakeVectorsTest(unittest.TestCase):
    def setUp(self):
        self.vectors = _load("handshake.json")

    def test_server_reply_bytes_match_the_capture(self):
        reply = self.vectors["handshake_captured_sv173"]["server_replies"]
        self.assertEqual(frame(outgoing.handshake_reply(173, reply["fields"][1])).hex(), reply["bytes_hex"])

    def test_client_version_strings_are_understood(self):
        derived = self.vectors["handshake_recommended_derived"]
        for key, expected in (("client_sends", (187, 200, "")),
                              ("client_sends_with_connect_options", (187, 200, "+PACEAPI"))):
            with self.subTest(key):
                raw = bytes.fromhex(derived[key]["bytes_hex"])
                self.assertEqual(raw[:4], b"API\0")
                (length,) = struct.unpack(">I", raw[4:8])
                self.assertEqual(parse_version_range(raw[8:8 + length].decode()), expected)


class OutgoingVectorsTest(unittest.TestCase):
    """The simulator's request decoder accepts exactly the official layouts."""

    @classmethod
    def setUpClass(cls):
        cls.vectors = {**_load("outgoing_derived_official.json"), **_load("outgoing_independent_fixtures.json")}

    def test_every_vector_fits_its_layout(self):
        for vector_id, vector in self.vectors.items():
            with self.subTest(vector_id):
                _, error = incoming.decode(vector["fields"], vector["server_version"])
                self.assertIsNone(error)

    def test_place_order_values(self):
        for sv in (200, 187):
            with self.subTest(sv=sv):
                values, error = incoming.decode(self.vectors[f"place_order_lmt_msft_sv{sv}"]["fields"], sv)
                self.assertIsNone(error)
                picked = {k: values[k] for k in ("orderId", "symbol", "action", "totalQuantity", "orderType",
                                                 "lmtPrice", "tif", "account", "orderRef", "outsideRth")}
                self.assertEqual(picked, {"orderId": "1002", "symbol": "MSFT", "action": "SELL",
                                          "totalQuantity": "25", "orderType": "LMT", "lmtPrice": "150.25",
                                          "tif": "GTC", "account": "DU1234567", "orderRef": "cli-1002",
                                          "outsideRth": "1"})

    def test_misfits_are_reported(self):
        place_200 = self.vectors["place_order_mkt_aapl_sv200"]["fields"]
        cancel_187 = self.vectors["cancel_order_default_sv187"]["fields"]
        without_primary_exchange = place_200[:10] + place_200[11:]
        cases = [
            ("200 layout read at 187", place_200, 187, "unexpected field"),
            ("last field missing", place_200[:-1], 200, "message ends before imbalanceOnly"),
            ("field dropped mid-message", without_primary_exchange, 200, "field 17 (totalQuantity)"),
            ("cancel with version field at 200", cancel_187, 200, "unexpected field"),
            ("START_API with version 1", ["71", "1", "7", ""], 200, "field 1 (version)"),
        ]
        for name, fields, sv, expected in cases:
            with self.subTest(name):
                _, error = incoming.decode(fields, sv)
                self.assertIsNotNone(error)
                self.assertIn(expected, error)


class FormattingTest(unittest.TestCase):
    def test_java_double(self):
        for value, text in [(0.0, "0.0"), (196.0, "196.0"), (150.25, "150.25"), (-250.0, "-250.0"),
                            (0.001, "0.001"), (0.0001, "1.0E-4"), (1e7, "1.0E7"), (12345678.9, "1.23456789E7"),
                            (1.7976931348623157e308, "1.7976931348623157E308")]:
            with self.subTest(value=value):
                self.assertEqual(java_double(value), text)


# ---------------------------------------------------------------------------
# End to end: the real simulator process on loopback.


class _Client:
    """A bare TWS API client for the tests: raw frames in and out."""

    def __init__(self, address: str):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=5)
        self.buffer = b""

    def handshake(self, offer: bytes = b"v187..200") -> list[str]:
        self.sock.sendall(b"API\0" + struct.pack(">I", len(offer)) + offer)
        return self.read()

    def start(self, client_id: int) -> list[list[str]]:
        self.handshake()
        self.send(["71", "2", str(client_id), ""])
        return [self.read() for _ in range(5)]  # MANAGED_ACCTS, NEXT_VALID_ID, three notices

    def send(self, fields) -> None:
        payload = b"".join(str(f).encode() + b"\0" for f in fields)
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def read(self, timeout: float = 5.0) -> list[str] | None:
        """The next message's fields, or None at end of stream."""
        self.sock.settimeout(timeout)
        while True:
            if len(self.buffer) >= 4:
                (length,) = struct.unpack(">I", self.buffer[:4])
                if len(self.buffer) >= 4 + length:
                    payload, self.buffer = self.buffer[4:4 + length], self.buffer[4 + length:]
                    return payload.decode().split("\0")[:-1]
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data

    def read_until(self, msg_id: str) -> list[list[str]]:
        messages = []
        while True:
            message = self.read()
            if message is None:
                raise AssertionError(f"stream ended before message {msg_id}: {messages}")
            messages.append(message)
            if message[0] == msg_id:
                return messages

    def close(self) -> None:
        self.sock.close()


class _Simulator:
    """The simulator process with its control connection."""

    def __init__(self, *args: str):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SIM_DIR, "ib_gateway_sim.py"), "--control-port", "0",
             "--pnl-interval", "0.05", "--fill-delay", "0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        host, port = self.proc.stdout.readline().strip().rsplit(":", 1)
        self.control_socket = socket.create_connection((host, int(port)), timeout=10)
        self.control = self.control_socket.makefile("rw")

    def ctl(self, command: str) -> dict:
        self.control.write(command + "\n")
        self.control.flush()
        return json.loads(self.control.readline())

    def stop(self) -> None:
        self.control.close()
        self.control_socket.close()
        self.proc.terminate()
        self.proc.wait(timeout=5)
        self.proc.stdout.close()


class SimulatorProcessTest(unittest.TestCase):
    """One simulator process for the class; every test uses its own client ids,
    leaves the scripted orders alone and the switches as it found them."""

    @classmethod
    def setUpClass(cls):
        cls.sim = _Simulator()
        cls.address = cls.sim.address
        cls.place_vectors = _load("outgoing_derived_official.json")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def ctl(self, command: str) -> dict:
        return self.sim.ctl(command)

    def client(self) -> _Client:
        c = _Client(self.address)
        self.addCleanup(c.close)
        return c

    def tearDown(self):
        self.ctl("unfault all")

    def test_session_start(self):
        c = self.client()
        self.assertEqual(c.handshake()[0], "200")
        c.send(["71", "2", "101", ""])
        first = [c.read() for _ in range(5)]
        self.assertEqual(first[0], ["15", "1", "DU1234567,U7654321"])
        self.assertEqual(first[1][:2], ["9", "1"])
        self.assertEqual([m[2] for m in first[2:]], ["2104", "2106", "2158"])
        self.assertEqual(len(first[2]), 6)  # no version field, errorTime last at 200
        started = self.ctl("wait START_API")
        self.assertIn(["71", "2", "101", ""], [r["fields"] for r in started["records"]])

    def test_server_version_follows_the_offer(self):
        for offer, expected in ((b"v187..187", "187"), (b"v100..173", "173"), (b"v187..250", "200")):
            with self.subTest(offer=offer):
                self.assertEqual(self.client().handshake(offer)[0], expected)
        self.ctl("fault bad-version=201")
        self.assertEqual(self.client().handshake()[0], "201")

    def test_duplicate_client_id_is_refused_while_the_first_is_connected(self):
        first = self.client()
        first.start(102)
        second = self.client()
        second.handshake()
        second.send(["71", "2", "102", ""])
        self.assertEqual(second.read()[:3], ["4", "-1", "326"])
        self.assertIsNone(second.read())
        first.send(["17", "1"])
        self.assertEqual(first.read()[0], "15")  # the first session is untouched
        since = self.ctl("stats")["seq"] + 1
        first.close()
        second.close()
        closed = self.ctl(f"wait-event closed 2 5 {since}")
        self.assertEqual([e["client_id"] for e in closed["events"]], [102, 102])
        self.assertEqual(self.client().start(102)[0][0], "15")  # the id is free again

    def test_pacing_limit_closes_a_fast_client(self):
        self.ctl("clear")
        c = self.client()
        c.start(103)
        for _ in range(60):
            c.send(["49", "1"])
        messages = []
        while (m := c.read()) is not None:
            messages.append(m)
        self.assertEqual(messages[-1][:3], ["4", "-1", "100"])
        self.assertGreater(self.ctl("stats")["max_rate"], 50)

    def test_paceapi_client_is_held_back_instead_of_closed(self):
        self.ctl("clear")
        c = self.client()
        c.handshake(b"v187..200 +PACEAPI")
        c.send(["71", "2", "109", ""])
        for _ in range(5):
            c.read()
        for _ in range(60):
            c.send(["49", "1"])
        self.assertEqual({c.read()[0] for _ in range(60)}, {"49"})
        stats = self.ctl("stats")
        self.assertGreater(stats["paced_messages"], 0)
        self.assertGreater(stats["max_rate"], 50)  # what the client sent is still measured

    def test_market_order_fills_and_cannot_be_cancelled(self):
        c = self.client()
        c.start(104)
        fields = list(self.place_vectors["place_order_mkt_aapl_sv200"]["fields"])
        fields[1] = "5001"
        c.send(fields)
        flow = c.read_until("59")
        self.assertEqual([m[0] for m in flow], ["5", "3", "11", "5", "3", "59"])
        self.assertEqual(flow[1][2], "Submitted")
        self.assertEqual(flow[4][2:4], ["Filled", "100"])
        self.assertEqual(flow[2][1:3], ["-1", "5001"])  # unsolicited execution for this order
        self.assertEqual(flow[5][2], flow[2][14])  # commission linked by execId
        c.send(["4", "5001", "", "", "2147483647"])
        self.assertEqual(c.read()[1:3], ["5001", "10148"])

    def test_working_order_is_cancelled(self):
        c = self.client()
        c.start(105)
        fields = list(self.place_vectors["place_order_lmt_msft_sv200"]["fields"])
        fields[1], fields[16], fields[19] = "5002", "BUY", "100.5"  # far below the market: stays working
        c.send(fields)
        self.assertEqual([m[0] for m in (c.read(), c.read())], ["5", "3"])
        c.send(["4", "5002", "", "", "2147483647"])
        status, notice = c.read(), c.read()
        self.assertEqual(status[:3], ["3", "5002", "Cancelled"])
        self.assertEqual(notice[1:3], ["5002", "202"])

    def test_a_price_off_the_minimum_tick_is_refused_with_error_110(self):
        c = self.client()
        c.start(107)
        fields = list(self.place_vectors["place_order_lmt_msft_sv200"]["fields"])
        fields[1], fields[16], fields[19] = "5003", "BUY", "100.123"  # MSFT's minimum tick is 0.01
        c.send(fields)
        refusal = c.read()
        self.assertEqual(refusal[0], "4")
        self.assertIn("110", refusal)
        self.assertIn("The price does not conform to the minimum price variation for this contract.", refusal)
        self.assertNotIn(5003, [o["order_id"] for o in self.ctl("orders")["orders"]])

    def test_drop_mid_positions(self):
        self.ctl("fault drop-mid-positions=2")
        c = self.client()
        c.start(106)
        c.send(["61", "1"])
        received = []
        while (m := c.read()) is not None:
            received.append(m[0])
        self.assertEqual(received, ["61", "61"])

    def test_malformed_open_order_comes_first_then_the_batch(self):
        self.ctl("fault malformed-open-order=truncated")
        c = self.client()
        c.start(107)
        c.send(["16", "1"])
        batch = c.read_until("53")
        self.assertEqual((batch[0][:2], len(batch[0])), (["5", "9999"], 40))
        self.assertEqual([(m[0], m[1]) for m in batch[1:]],
                         [("3", "11"), ("5", "11"), ("5", "12"), ("3", "12"), ("5", "13"), ("53", "1")])

    def test_refuse_closes_right_after_accept(self):
        self.ctl("fault refuse")
        c = self.client()
        try:
            reply = c.handshake()
        except ConnectionError:
            reply = None
        self.assertIsNone(reply)

    def test_misfit_request_is_recorded(self):
        self.ctl("clear")
        c = self.client()
        c.start(108)
        c.send(["4", "1", "77", "", "", "", "2147483647"])  # the 187 layout of CANCEL_ORDER at 200
        records = self.ctl("wait CANCEL_ORDER")["records"]
        self.assertIn("unexpected field", records[0]["layout_error"])
        self.assertEqual(records[0]["client_id"], 108)



class ScenarioProcessTest(unittest.TestCase):
    """Runs that change the simulator's state or options get a process of their own."""

    def start(self, *args: str) -> tuple[_Simulator, _Client]:
        sim = _Simulator(*args)
        self.addCleanup(sim.stop)
        client = _Client(sim.address)
        self.addCleanup(client.close)
        return sim, client

    def test_server_version_187_layouts(self):
        _, c = self.start("--server-version", "187")
        self.assertEqual(c.handshake()[0], "187")
        c.send(["71", "2", "1", ""])
        notice = [c.read() for _ in range(5)][2]
        self.assertEqual(notice[:4], ["4", "2", "-1", "2104"])  # version field, no errorTime below 194
        c.send(["16", "1"])
        lengths = {m[1]: len(m) for m in c.read_until("53") if m[0] == "5"}
        self.assertEqual(lengths, {"11": 138, "12": 138, "13": 138})

    def test_live_only_and_no_accounts(self):
        for scenario, accounts in (("live-only", "U7654321"), ("no-accounts", "")):
            with self.subTest(scenario):
                _, c = self.start("--scenario", scenario)
                self.assertEqual(c.start(1)[0], ["15", "1", accounts])

    def test_market_order_scenario_adds_a_waiting_market_order(self):
        _, c = self.start("--scenario", "market-order")
        self.assertEqual(c.start(1)[0], ["15", "1", "DU1234567"])
        c.send(["16", "1"])
        batch = c.read_until("53")
        self.assertEqual([(m[0], m[1]) for m in batch],
                         [("3", "11"), ("5", "11"), ("5", "12"), ("3", "12"), ("5", "14"), ("3", "14"), ("53", "1")])
        market = batch[4]
        self.assertEqual((market[3], market[13:18]), ("SPY", ["BUY", "25", "MKT", "0.0", "0.0"]))
        self.assertEqual(batch[5][2], "PreSubmitted")

    def test_orders_entered_in_tws_come_with_order_id_0_and_cannot_be_cancelled_by_id(self):
        sim, c = self.start("--scenario", "tws-orders")
        c.start(1)
        c.send(["16", "1"])
        batch = c.read_until("53")
        # (message, order id, permId): OPEN_ORDER's permId is field 25, ORDER_STATUS's field 6.
        self.assertEqual([(m[0], m[1], m[25] if m[0] == "5" else m[6] if m[0] == "3" else "") for m in batch], [
            ("5", "0", "1300000002"), ("3", "0", "1300000002"), ("5", "0", "1300000001"), ("3", "0", "1300000001"),
            ("5", "21", "1000000021"), ("3", "21", "1000000021"), ("3", "22", "1000000022"),
            ("5", "22", "1000000022"), ("53", "1", "")])
        self.assertEqual(batch[4][13:18], ["BUY", "50", "LMT", "190.0", "0.0"])
        self.assertEqual(batch[2][13:18], ["BUY", "10", "STP LMT", "421.0", "420.0"])
        c.send(["4", "0", "", "", "2147483647"])
        self.assertEqual(c.read()[1:4], ["0", "10147", "OrderId 0 that needs to be cancelled is not found."])
        self.assertEqual({o["perm_id"]: o["status"] for o in sim.ctl("orders")["orders"] if o["entered_in_tws"]},
                         {1300000001: "PreSubmitted", 1300000002: "Submitted"})
        # The global cancel reaches them all the same.
        c.send(["58", "", "2147483647"])
        cancelled = [c.read() for _ in range(8)]
        self.assertEqual(sorted((m[1], m[2]) for m in cancelled if m[0] == "3"),
                         [("0", "Cancelled"), ("0", "Cancelled"), ("21", "Cancelled"), ("22", "Cancelled")])

    def test_fill_of_a_scripted_order_reaches_every_session_and_moves_the_position(self):
        sim, c = self.start()
        c.start(1)
        c.send(["61", "1"])
        c.read_until("62")  # the subscription stays open: later changes are pushed
        self.assertTrue(sim.ctl("fill 11 200")["ok"])
        messages = c.read_until("59")
        self.assertEqual([m[0] for m in messages], ["11", "5", "3", "59"])
        status = messages[2]
        self.assertEqual(status[2:6], ["Filled", "50", "0", "175.98"])  # (20 x 139.95 + 30 x 200) / 50
        position = c.read()  # 100 @ 150.25 + 30 @ 200
        self.assertEqual(position[:5] + position[-2:], ["61", "3", "DU1234567", "265598", "AAPL", "130", "161.730769"])
        self.assertTrue(sim.ctl("status 12 Inactive")["ok"])
        self.assertEqual([c.read()[0], c.read()[:3]], ["5", ["3", "12", "Inactive"]])


if __name__ == "__main__":
    unittest.main()
