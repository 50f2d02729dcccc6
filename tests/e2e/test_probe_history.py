"""tollvane-cli probe-history against the DXtrade simulator: the history request, the orders
that come back over the push channel dumped as JSON, nothing coming back, the push channel
closing while the probe listens, and the exits with status 1 — always a clean process exit
although the reader thread is still running.
"""

import json
import re
import threading
import unittest
from typing import Dict, List

from dxsim_harness import DxSim, Run, run_cli, run_cli_watching, run_parallel

ORDER_KEYS = [
    "account", "orderId", "orderCode", "version", "clientOrderId", "actionCode", "legCount", "type",
    "instrument", "status", "finalStatus", "side", "tif", "legs", "issueTime", "transactionTime",
    "orderChainId", "quantity", "limitPrice", "averagePrice", "filledQuantity", "remainingQuantity",
    "rejectReason", "timeInForce",
]
LISTENING = "POST sent, listening for WS response..."
WINDOW_LINE = re.compile(r"^POST /api/orders/historyToOrders from=(-?\d+) to=(-?\d+) "
                         r"\((\d{4}-\d\d-\d\d 00:00:00 E[SD]T) -> "
                         r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)\)$")

sims: Dict[str, DxSim] = {}
runs: Dict[str, Run] = {}


def _with_pushes_while_listening(sim: DxSim) -> Run:
    """Once the probe listens, the platform also sends a quote and an empty order list."""
    pushed = threading.Event()

    def on_line(line: str) -> None:
        if line == LISTENING and not pushed.is_set():
            pushed.set()
            sim.push("QUOTE", [{"symbol": "AAPL", "bid": 189.5, "ask": 189.54, "markPrice": 189.52, "date": 1}])
            sim.push("ORDERS", [], account_id=10001)

    return run_cli_watching(sim, ["probe-history"], on_line)


def setUpModule():
    sims["orders"] = DxSim()
    sims["empty"] = DxSim(faults=["history-empty"])
    sims["closing"] = DxSim(faults=["close-after-history=1.0"])
    sims["refused"] = DxSim(fail={"orders/historyToOrders": 500})
    sims["login"] = DxSim(faults=["login-401"])
    jobs = {
        "orders": lambda: _with_pushes_while_listening(sims["orders"]),
        "empty": lambda: run_cli(sims["empty"], "probe-history"),
        "closing": lambda: run_cli(sims["closing"], "probe-history"),
        "refused": lambda: run_cli(sims["refused"], "probe-history"),
        "tokyo": lambda: run_cli(sims["empty"], "probe-history", env={"TZ": "Asia/Tokyo"}),
        "login": lambda: run_cli(sims["login"], "probe-history"),
    }
    runs.update(zip(jobs.keys(), run_parallel(jobs.values())))


def tearDownModule():
    for sim in sims.values():
        sim.stop()


def split_dump(stdout: str):
    """(headers, orders as lists of (key, value) pairs, closing line) of the probe's standard output."""
    headers: List[str] = []
    orders: List[list] = []
    decoder = json.JSONDecoder(object_pairs_hook=lambda pairs: pairs)
    rest = stdout
    while rest:
        if rest.startswith("=== ORDERS event:"):
            line, _, rest = rest.partition("\n")
            headers.append(line)
        elif rest.startswith("{"):
            value, end = decoder.raw_decode(rest)
            orders.append(value)
            assert rest[end] == "\n", repr(rest[end:end + 20])
            rest = rest[end + 1:]
        else:
            line, _, rest = rest.partition("\n")
            return headers, orders, line, rest
    return headers, orders, None, ""


class ProbeHistoryTest(unittest.TestCase):
    def test_orders_arriving_are_dumped_as_json_with_24_keys_in_order(self):
        run = runs["orders"]
        self.assertEqual(run.returncode, 0, run.describe())
        headers, orders, closing, rest = split_dump(run.stdout)
        # The history answer and the empty list pushed while listening, in whichever order they came.
        self.assertEqual(sorted(headers), ["=== ORDERS event: account=10001 count=0 ===",
                                           "=== ORDERS event: account=10001 count=3 ==="], run.describe())
        self.assertEqual(len(orders), 3)
        for order in orders:
            self.assertEqual([key for key, _ in order], ORDER_KEYS)
        first = dict(orders[0])
        self.assertEqual(first["account"], "10001")
        self.assertEqual(first["orderId"], "890001")
        self.assertEqual(first["instrument"], "AAPL")
        self.assertEqual(first["side"], "BUY")
        self.assertEqual(first["quantity"], 10.0)
        self.assertEqual([dict(o)["status"] for o in orders], ["COMPLETED", "CANCELED", "REJECTED"])
        self.assertEqual(closing, "Total orders received: 3")
        self.assertEqual(rest, "")
        self.assertIn("[ws] other event: Discriminant(6)", run.stderr_lines())
        self.assertNotIn("[ws] disconnected", run.stderr_lines())

    def test_the_printed_window_is_the_one_requested(self):
        run, sim = runs["orders"], sims["orders"]
        lines = run.stderr_lines()
        window = [WINDOW_LINE.match(line) for line in lines if line.startswith("POST /api/orders/")]
        self.assertEqual(len(window), 1, run.describe())
        self.assertIsNotNone(window[0], run.describe())
        requests = sim.requests(kind="http", path="/api/orders/historyToOrders")
        self.assertEqual([r["method"] for r in requests], ["POST"])
        self.assertEqual(requests[0]["query"], f"from={window[0].group(1)}&to={window[0].group(2)}")
        self.assertEqual(requests[0]["body"], "")
        # The progress lines come in their order around the request.
        position = lines.index(window[0].group(0))
        self.assertLess(lines.index("Orders from WS handshake: 4"), position)
        self.assertEqual(lines[position + 1], LISTENING)

    def test_handshake_orders_are_listed_first(self):
        lines = runs["orders"].stderr_lines()
        start = lines.index("Orders from WS handshake: 4")
        self.assertEqual(lines[start + 1:start + 5], [
            "  [handshake] AAPL WORKING chain=880001",
            "  [handshake] SPY WORKING chain=880002",
            "  [handshake] RJCT REJECTED chain=880003",
            "  [handshake] MSFT COMPLETED chain=880004",
        ])

    def test_an_empty_answer_counts_as_nothing_received(self):
        run = runs["empty"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.stdout, "=== ORDERS event: account=10001 count=0 ===\n"
                                     "No ORDERS events received within 10s after POST.\n")

    def test_the_push_channel_closing_while_listening_ends_the_probe(self):
        run = runs["closing"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn("[ws] disconnected", run.stderr_lines())
        headers, orders, closing, _ = split_dump(run.stdout)
        self.assertEqual(headers, ["=== ORDERS event: account=10001 count=3 ==="])
        self.assertEqual(len(orders), 3)
        self.assertEqual(closing, "Total orders received: 3")

    def test_a_refused_history_request_is_not_a_failure(self):
        # The platform's answer to the request is not read: its orders come over the push channel.
        run = runs["refused"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn(LISTENING, run.stderr_lines())
        self.assertEqual(run.stdout, "No ORDERS events received within 10s after POST.\n")

    def test_the_window_starts_at_new_york_midnight_of_new_yorks_date(self):
        run = runs["tokyo"]
        self.assertEqual(run.returncode, 0, run.describe())
        match = [WINDOW_LINE.match(line) for line in run.stderr_lines() if line.startswith("POST /api/orders/")][0]
        self.assertIsNotNone(match, run.describe())
        self.assertTrue(match.group(4).endswith("+09:00"), match.group(4))
        # Whatever Tokyo's date, the window is New York's today: it never starts after its end.
        self.assertLessEqual(int(match.group(1)), int(match.group(2)))
        self.assertLessEqual(int(match.group(2)) - int(match.group(1)), 25 * 3600 * 1000)  # a day of 25 h at most

    def test_a_failed_connection_ends_with_status_1_before_the_probe(self):
        run = runs["login"]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertEqual(run.stdout, "")
        self.assertTrue(run.stderr_lines()[-1].startswith("Connection failed: HTTP error: HTTP 401 from "))
        self.assertNotIn("Orders from WS handshake", run.stderr)

    def test_every_probe_exits_cleanly_with_its_reader_thread_running(self):
        for name in ("orders", "empty", "closing", "refused", "tokyo"):
            run = runs[name]
            with self.subTest(name):
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertNotIn("Sanitizer", run.stderr)
                self.assertNotIn("terminate called", run.stderr)


if __name__ == "__main__":
    unittest.main()
