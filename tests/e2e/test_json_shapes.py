"""Every --json output has one shape on both back ends: camelCase member names, one spelling of
a status (CANCELLED), null (never "") for what is absent, an order's quantity unsigned beside
its side, one indented document per run, and one object per line for the streams (quotes,
locate updates). A rejected order is the Order with its reject reason.
"""

import json
import re
import unittest

import ibsim_harness
from dxsim_harness import DxSim, run_cli, run_parallel
from ibsim_harness import IbSim
from trading_harness import run

CAMEL_CASE = re.compile(r"^[a-z][A-Za-z0-9]*$")
# Members whose names are the broker's own texts, not the program's.
BROKER_NAMED = {"figures", "additionalFields"}


def member_problems(value, path="$"):
    """Names that are not camelCase, empty texts and the CANCELED spelling, anywhere in `value`."""
    problems = []
    if isinstance(value, dict):
        for key, member in value.items():
            if not CAMEL_CASE.match(key):
                problems.append(f"{path}: member name {key!r}")
            if key not in BROKER_NAMED:
                problems += member_problems(member, f"{path}.{key}")
    elif isinstance(value, list):
        for i, element in enumerate(value):
            problems += member_problems(element, f"{path}[{i}]")
    elif value == "":
        problems.append(f"{path}: empty text instead of null")
    elif value == "CANCELED":
        problems.append(f"{path}: CANCELED")
    return problems


def orders_in(document):
    """The Order objects of a document (they carry orderId, side and quantity)."""
    found = []
    if isinstance(document, dict):
        if {"orderId", "side", "quantity"} <= document.keys():
            found.append(document)
        for member in document.values():
            found += orders_in(member)
    elif isinstance(document, list):
        for element in document:
            found += orders_in(element)
    return found


class JsonShapes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dx = DxSim()
        cls.dx_trade = DxSim()
        cls.ib = IbSim()
        cls.ib_reject = IbSim(faults=["reject-orders"])
        dx, ib = cls.dx, cls.ib
        documents = {
            "dx status": lambda: run_cli(dx, "--json", "status"),
            "dx positions": lambda: run_cli(dx, "--json", "positions"),
            "dx orders": lambda: run_cli(dx, "--json", "orders"),
            "dx accounts": lambda: run_cli(dx, "--json", "accounts"),
            "dx search": lambda: run_cli(dx, "--json", "search", "a"),
            "dx instrument": lambda: run_cli(dx, "--json", "instrument", "AAPL"),
            "dx history": lambda: run_cli(dx, "--json", "history", "--from", "2020-01-01"),
            "dx locate list": lambda: run_cli(dx, "--json", "locate", "list"),
            "dx dry run": lambda: run(dx, ["--json", "buy", "AAPL", "9", "--limit", "10", "--dry-run"]),
            "dx rejected": lambda: run(dx, ["--json", "buy", "RJCT", "1", "--yes"]),
            "dx cancel": lambda: run(cls.dx_trade, ["--json", "cancel", "880001", "--yes"]),
            "dx refused": lambda: run(dx, ["--json", "buy", "AAPL", "100001", "--yes"]),
            "ib refused": lambda: run(cls.ib_reject, ["--json", "buy", "RJCT", "1", "--yes"]),
            "ib status": lambda: ibsim_harness.run_cli(ib.address, "--json", "status", client_id=3201),
            "ib positions": lambda: ibsim_harness.run_cli(ib.address, "--json", "positions", client_id=3202),
            "ib orders": lambda: ibsim_harness.run_cli(ib.address, "--json", "orders", client_id=3203),
            "ib search": lambda: ibsim_harness.run_cli(ib.address, "--json", "search", "AAPL", client_id=3204),
            "ib history": lambda: ibsim_harness.run_cli(ib.address, "--json", "history", client_id=3205),
            "ib rejected": lambda: run(cls.ib_reject, ["--json", "buy", "AAPL", "1", "--yes"]),
            "ib cancel": lambda: run(ib, ["--json", "cancel", "11", "--yes"]),
        }
        streams = {
            "dx quotes": lambda: run_cli(dx, "--json", "quotes", "AAPL", "SPY", "--count", "2"),
            "dx locate request": lambda: run_cli(dx, "--json", "locate", "request", "GME", "500"),
            "ib quotes": lambda: ibsim_harness.run_cli(ib.address, "--json", "quotes", "AAPL", "--count", "3",
                                                       "--seconds", "8", client_id=3206),
        }
        jobs = {**documents, **streams}
        cls.runs = dict(zip(jobs, run_parallel(list(jobs.values()), workers=8)))
        cls.documents = list(documents)
        cls.streams = list(streams)

    @classmethod
    def tearDownClass(cls):
        for sim in (cls.dx, cls.dx_trade, cls.ib, cls.ib_reject):
            sim.stop()

    def parsed(self, name):
        """The run's documents: the one document, or each line of a stream."""
        result = self.runs[name]
        self.assertIn(result.returncode, (0, 1), result.describe())
        self.assertTrue(result.stdout.strip(), result.describe())
        if name in self.streams:
            lines = result.stdout.splitlines()
            return [json.loads(line) for line in lines]  # each line a whole object
        document = json.loads(result.stdout)  # exactly one document
        if document not in ([], {}):
            self.assertIn("\n  ", result.stdout, name)  # indented
        return [document]

    def test_every_member_name_is_camel_case_with_nulls_and_one_status_spelling(self):
        for name in self.documents + self.streams:
            with self.subTest(name):
                for document in self.parsed(name):
                    self.assertEqual(member_problems(document), [], name)

    def test_streams_are_one_object_per_line(self):
        for name in self.streams:
            with self.subTest(name):
                updates = self.parsed(name)
                self.assertGreaterEqual(len(updates), 2, self.runs[name].describe())
                self.assertTrue(all(isinstance(u, dict) for u in updates))
        request = self.parsed("dx locate request")
        self.assertEqual([u["status"] for u in request], ["Pending", "Quoted"])
        self.assertIsNone(request[0]["quote"])
        self.assertTrue(request[1]["quote"]["expiresAt"])
        self.assertIn("bidSize", self.parsed("ib quotes")[0])

    def test_an_order_quantity_is_unsigned_beside_its_side(self):
        for name in ("dx orders", "ib orders", "dx history", "dx rejected", "ib rejected"):
            with self.subTest(name):
                orders = [o for d in self.parsed(name) for o in orders_in(d)]
                self.assertTrue(orders, name)
                for order in orders:
                    self.assertIn(order["side"], ("BUY", "SELL"), order)
                    self.assertGreaterEqual(order["quantity"], 0, order)
        sales = [o for o in self.parsed("dx orders")[0] if o["side"] == "SELL"]
        self.assertTrue(sales)

    def test_a_rejected_order_is_the_order_with_its_reason(self):
        for name, reason in (("dx rejected", "Not enough buying power"),
                             ("ib rejected", "Order size exceeds the exchange's limit.")):
            with self.subTest(name):
                self.assertEqual(self.runs[name].returncode, 1, self.runs[name].describe())
                order = self.parsed(name)[0]
                self.assertEqual((order["status"], order["side"], order["quantity"]), ("REJECTED", "BUY", 1.0))
                self.assertIn(reason, order["rejectReason"])
                self.assertTrue(order["orderId"])

    def test_an_order_the_check_refused_is_shown_with_the_reason_and_not_sent(self):
        for name, reason in (("dx refused", "Insufficient buying power"),
                             ("ib refused", "The contract is not available for trading.")):
            with self.subTest(name):
                self.assertEqual(self.runs[name].returncode, 1, self.runs[name].describe())
                document = self.parsed(name)[0]
                self.assertEqual(document["check"]["verdict"], "refused")
                self.assertIn(reason, document["check"]["reason"])
                self.assertEqual((document["preview"]["symbol"], document["preview"]["side"]),
                                 ("AAPL" if name == "dx refused" else "RJCT", "BUY"))
        sent = [json.loads(r["body"])["quantity"] for r in self.dx.requests(kind="http", path="/api/orders/single")]
        self.assertNotIn(100001, sent)
        # What-if orders are never booked: nothing of RJCT was.
        booked = [o for o in self.ib_reject.ctl("orders")["orders"] if o["order_id"] >= 1000]
        self.assertNotIn("RJCT", [o["symbol"] for o in booked])

    def test_a_cancel_is_spelled_alike_on_both_back_ends(self):
        for name, order_id in (("dx cancel", "880001"), ("ib cancel", "11")):
            with self.subTest(name):
                self.assertEqual(self.runs[name].returncode, 0, self.runs[name].describe())
                results = self.parsed(name)[0]
                self.assertEqual([(r["orderId"], r["status"], r["error"]) for r in results],
                                 [(order_id, "CANCELLED", None)])


if __name__ == "__main__":
    unittest.main()
