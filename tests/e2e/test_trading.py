"""Trading from the command line against both simulators: buy, sell, cancel and close with
preview, confirmation rules and acknowledgement, what each simulator received, and --json.

Each back end's cases run at the same time (a DXtrade connect alone waits several seconds by
the protocol's design); cases that change an account get a simulator of their own.
"""

import json
import unittest

import dxsim_harness
import ibsim_harness
from dxsim_harness import DxSim, run_parallel
from ibsim_harness import IbSim
from trading_harness import run

MAY_BE_LIVE = "may be live"


def dx_order_bodies(sim: DxSim):
    """The JSON bodies the platform got on its order endpoint (not the pre-check)."""
    bodies = []
    for record in sim.requests(kind="http", path="/api/orders/single"):
        bodies.append(json.loads(record.get("body") or "null"))
    return bodies


def dx_world(sim: DxSim):
    return sim.state()["world"]


def ib_booked(sim: IbSim, since_id: int = 1000):
    """Orders the gateway booked in this run (what-if orders are never booked)."""
    return [o for o in sim.ctl("orders")["orders"] if o["order_id"] >= since_id]


class BadArguments(unittest.TestCase):
    """Every bad argument is a usage error (2) before any connection."""

    CASES = [
        ["buy", "AAPL", "nan"], ["buy", "AAPL", "inf"], ["buy", "AAPL", "-5"], ["buy", "AAPL", "1e400"],
        ["buy", "AAPL", ""], ["buy", "AAPL", "12abc"], ["buy", "AAPL", "0"], ["sell", "", "1"],
        ["sell", "AA\x1bPL", "1"], ["buy", "AAPL", "1", "--limit", "nan"], ["buy", "AAPL", "1", "--limit", "-1"],
        ["buy", "AAPL", "1", "--stop", "0x10"], ["buy", "AAPL", "1", "--tif", "WEEK"],
        ["buy", "AAPL", "1", "--stop", "10", "--tif", "ioc"], ["buy", "AAPL", "1", "--stop", "10", "--tif", "FOK"],
        ["buy", "AAPL", "1", "--wait", "-1"], ["buy", "AAPL", "1", "--wait", "inf"], ["buy", "AAPL"],
        ["close", "AAPL", "--half", "--qty", "3"], ["close", "AAPL", "--qty", "abc"], ["close"],
        ["close", "AAPL", "--all"], ["close", "--all", "--half"], ["cancel"], ["cancel", "1", "--all"],
        ["cancel", "1", "--symbol", "AAPL"], ["cancel", "--all", "--symbol", ""],
    ]

    def test_usage_errors_touch_no_network(self):
        with DxSim() as dx, IbSim() as ib:
            def case(args):
                target = dx if len(args) % 2 == 0 else ib
                return args, run(target, args, answer=None)
            results = run_parallel([lambda a=a: case(a) for a in self.CASES])
            for args, result in results:
                with self.subTest(args=args):
                    self.assertEqual(result.returncode, 2, result.describe())
                    self.assertIn("error", result.stderr.lower(), result.describe())
                    self.assertNotIn("Connecting", result.stderr, result.describe())
                    self.assertEqual(result.stdout, "")
            self.assertEqual(dx.requests(kind="http"), [])
            self.assertEqual(ib.stats()["connections_total"], 0)

    def test_a_bad_quantity_is_named_in_the_message(self):
        with DxSim() as dx:
            result = run(dx, ["buy", "AAPL", "12abc"])
        self.assertEqual(result.returncode, 2)
        self.assertIn("QTY", result.stderr)
        self.assertIn("12abc", result.stderr)
        self.assertIn("positive finite number", result.stderr)


class DxTrading(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = {}
        names = ["entry", "cancel_one", "cancel_all", "close_whole", "close_half", "close_all", "unknown_id"]
        for name in names:
            cls.sims[name] = DxSim()
        cls.sims["drop"] = DxSim(faults=["drop-after-order"])
        entry = cls.sims["entry"]
        jobs = {
            "market": lambda: run(entry, ["buy", "AAPL", "5", "--yes"]),
            "limit": lambda: run(entry, ["sell", "MSFT", "3", "--limit", "999", "--yes"]),
            "stop_limit": lambda: run(entry, ["buy", "AAPL", "2", "--stop", "250", "--limit", "251",
                                              "--tif", "gtc", "--yes"]),
            "json_order": lambda: run(entry, ["--json", "sell", "SPY", "4", "--limit", "700", "--yes"]),
            "rejected": lambda: run(entry, ["buy", "RJCT", "1", "--yes"]),
            "dry_run": lambda: run(entry, ["buy", "AAPL", "9", "--dry-run"]),
            "json_dry_run": lambda: run(entry, ["--json", "buy", "AAPL", "9", "--limit", "10", "--dry-run"]),
            "dry_run_refused": lambda: run(entry, ["buy", "AAPL", "100000", "--dry-run"]),
            "refused_yes": lambda: run(entry, ["buy", "AAPL", "100001", "--yes"]),
            "no_terminal": lambda: run(entry, ["buy", "AAPL", "7"]),
            "pty_no": lambda: run(entry, ["buy", "AAPL", "8"], answer="n\n"),
            "pty_yes": lambda: run(entry, ["buy", "AAPL", "6", "--limit", "1"], answer="y\n"),
            "cancel_one": lambda: run(cls.sims["cancel_one"], ["cancel", "880001", "--yes"]),
            "cancel_all": lambda: run(cls.sims["cancel_all"], ["--json", "cancel", "--all", "--yes"]),
            "close_whole": lambda: run(cls.sims["close_whole"], ["close", "AAPL", "--yes"]),
            "close_half": lambda: run(cls.sims["close_half"], ["close", "AAPL", "--half", "--yes"]),
            "close_all": lambda: run(cls.sims["close_all"], ["--json", "close", "--all", "--yes"]),
            "unknown_id": lambda: run(cls.sims["unknown_id"], ["cancel", "999999", "--yes"]),
            "drop": lambda: run(cls.sims["drop"], ["buy", "AAPL", "3", "--yes"]),
        }
        names = list(jobs)
        cls.runs = dict(zip(names, run_parallel([jobs[n] for n in names], workers=len(names))))
        after = {
            "orders_ids": lambda: run(entry, ["orders", "--ids"]),
            "json_orders": lambda: run(entry, ["--json", "orders"]),
            "json_status": lambda: run(entry, ["--json", "status"]),
            "json_positions": lambda: run(entry, ["--json", "positions"]),
            "json_accounts": lambda: run(entry, ["--json", "accounts"]),
        }
        names = list(after)
        cls.runs.update(zip(names, run_parallel([after[n] for n in names], workers=len(names))))

    @classmethod
    def tearDownClass(cls):
        for sim in cls.sims.values():
            sim.stop()

    def ok(self, name):
        result = self.runs[name]
        self.assertEqual(result.returncode, 0, result.describe())
        return result

    def entry_bodies(self):
        return dx_order_bodies(self.sims["entry"])

    def test_orders_are_confirmed_acknowledged_and_listed(self):
        ids = {}
        for name, status in (("market", "COMPLETED"), ("limit", "WORKING"), ("stop_limit", "WORKING")):
            result = self.ok(name)
            words = result.stdout.split()
            self.assertEqual((words[0], words[2]), ("order", status), result.describe())
            ids[name] = words[1]
            self.assertIn("Order preview:", result.stderr)
            self.assertIn("Resulting buying power", result.stderr)
        listed = self.ok("orders_ids").stdout
        for order_id in ids.values():
            self.assertIn(order_id, listed)
        bodies = {abs(b["quantity"]): b for b in self.entry_bodies()}
        self.assertEqual(bodies[5]["orderType"], "MARKET")
        self.assertEqual((bodies[3]["orderType"], bodies[3]["limitPrice"], bodies[3]["orderSide"]),
                         ("LIMIT", 999.0, "SELL"))
        self.assertEqual((bodies[2]["orderType"], bodies[2]["stopPrice"], bodies[2]["limitPrice"],
                          bodies[2]["timeInForce"]), ("STOP_LIMIT", 250.0, 251.0, "GTC"))

    def test_each_order_went_out_once(self):
        quantities = [abs(b["quantity"]) for b in self.entry_bodies()]
        for quantity in (5, 3, 2, 4, 6):
            self.assertEqual(quantities.count(quantity), 1, quantities)

    def test_a_rejected_order_shows_the_reason(self):
        result = self.runs["rejected"]
        self.assertEqual(result.returncode, 1, result.describe())
        self.assertIn("REJECTED: Not enough buying power", result.stdout)

    def test_dry_run_sends_only_the_check(self):
        result = self.ok("dry_run")
        self.assertIn("Dry run: nothing was sent", result.stderr)
        prechecks = [json.loads(r["body"]) for r in
                     self.sims["entry"].requests(kind="http", path="/api/prospectiveMetrics/orders/single")]
        self.assertIn(9, [p["quantity"] for p in prechecks])
        self.assertNotIn(9, [abs(b["quantity"]) for b in self.entry_bodies()])
        document = json.loads(self.ok("json_dry_run").stdout)
        self.assertEqual(document["preview"]["orderType"], "LIMIT")
        self.assertEqual(document["preview"]["quantity"], 9)
        self.assertEqual(document["check"]["verdict"], "accepted")

    def test_a_check_that_refuses_stops_the_order(self):
        for name in ("dry_run_refused", "refused_yes"):
            result = self.runs[name]
            self.assertEqual(result.returncode, 1, result.describe())
            self.assertIn("Insufficient buying power", result.stderr)
        quantities = [abs(b["quantity"]) for b in self.entry_bodies()]
        self.assertNotIn(100000, quantities)
        self.assertNotIn(100001, quantities)

    def test_confirmation_rules(self):
        no_terminal = self.runs["no_terminal"]
        self.assertEqual(no_terminal.returncode, 2, no_terminal.describe())
        self.assertIn("--yes", no_terminal.stderr)
        declined = self.runs["pty_no"]
        self.assertEqual(declined.returncode, 1, declined.describe())
        self.assertIn("Send this order? [y/N]", declined.stderr)
        confirmed = self.ok("pty_yes")
        self.assertIn("WORKING", confirmed.stdout)
        quantities = [abs(b["quantity"]) for b in self.entry_bodies()]
        self.assertNotIn(7, quantities)
        self.assertNotIn(8, quantities)
        self.assertIn(6, quantities)

    def test_json_order_is_the_acknowledged_record(self):
        record = json.loads(self.ok("json_order").stdout)
        self.assertEqual((record["instrument"], record["status"], record["side"]), ("SPY", "WORKING", "SELL"))
        booked = [o for o in dx_world(self.sims["entry"])["orders"]["10001"] if str(o["orderId"]) == record["orderId"]]
        self.assertEqual(len(booked), 1)
        self.assertEqual(booked[0]["clientOrderId"], record["clientOrderId"])

    def test_json_reports_match_the_platform(self):
        world = dx_world(self.sims["entry"])
        orders = json.loads(self.ok("json_orders").stdout)
        self.assertEqual({o["orderId"] for o in orders}, {str(o["orderId"]) for o in world["orders"]["10001"]})
        status = json.loads(self.ok("json_status").stdout)
        self.assertEqual(status["account"]["id"], "10001")
        self.assertEqual(status["orders"], len(world["orders"]["10001"]))
        self.assertEqual(status["positions"], len(world["positions"]["10001"]))
        self.assertIsInstance(status["metrics"], dict)
        positions = json.loads(self.ok("json_positions").stdout)
        self.assertEqual({(p["positionKey"]["positionCode"], p["quantity"]) for p in positions},
                         {(p["positionKey"]["positionCode"], p["quantity"]) for p in world["positions"]["10001"]})
        accounts = json.loads(self.ok("json_accounts").stdout)
        self.assertEqual([a["id"] for a in accounts], [str(a["id"]) for a in world["accounts"]])

    def test_cancel_one_cancels_its_chain(self):
        result = self.ok("cancel_one")
        self.assertIn("order 880001 CANCELED", result.stdout)
        deletes = self.sims["cancel_one"].requests(kind="http", path="/api/orders/cancel")
        self.assertEqual(len(deletes), 1)
        self.assertIn("orderChainId=880001", deletes[0]["query"])

    def test_cancel_all(self):
        results = json.loads(self.ok("cancel_all").stdout)
        self.assertEqual({(r["orderId"], r["status"]) for r in results}, {("880001", "CANCELED"), ("880002", "CANCELED")})
        self.assertEqual(len(self.sims["cancel_all"].requests(kind="http", path="/api/orders/cancel")), 2)

    def test_an_unknown_order_id_sends_nothing(self):
        result = self.runs["unknown_id"]
        self.assertEqual(result.returncode, 1, result.describe())
        self.assertIn("999999", result.stderr)
        self.assertEqual(self.sims["unknown_id"].requests(kind="http", path="/api/orders/cancel"), [])

    def test_close_whole_uses_the_position_close(self):
        result = self.ok("close_whole")
        self.assertIn("position AAPL CLOSED", result.stdout)
        closes = self.sims["close_whole"].requests(kind="http", path="/api/positions/close")
        self.assertEqual(len(closes), 1)
        self.assertEqual(json.loads(closes[0]["body"])["positionKey"]["positionCode"], "PC-10001-AAPL")
        self.assertEqual(dx_order_bodies(self.sims["close_whole"]), [])

    def test_close_half_sends_an_opposite_closing_order(self):
        result = self.ok("close_half")
        self.assertIn("COMPLETED", result.stdout)
        bodies = dx_order_bodies(self.sims["close_half"])
        self.assertEqual(len(bodies), 1)
        self.assertEqual((bodies[0]["quantity"], bodies[0]["orderSide"], bodies[0]["legs"][0]["positionEffect"]),
                         (-50, "SELL", "CLOSING"))
        held = {p["positionKey"]["positionCode"]: p["quantity"] for p in dx_world(self.sims["close_half"])["positions"]["10001"]}
        self.assertEqual(held["PC-10001-AAPL"], 50)

    def test_close_all_cancels_then_closes_everything(self):
        results = json.loads(self.ok("close_all").stdout)
        sim = self.sims["close_all"]
        self.assertEqual(len(sim.requests(kind="http", path="/api/orders/cancel")), 2)
        closes = [json.loads(r["body"])["positionKey"]["positionCode"]
                  for r in sim.requests(kind="http", path="/api/positions/close")]
        self.assertEqual(sorted(closes), ["PC-10001-AAPL", "PC-10001-SPY", "PC-10001-TSLA"])
        self.assertEqual(dx_world(sim)["positions"]["10001"], [])
        self.assertEqual(len(results), 5)

    def test_a_connection_dropped_after_sending_is_not_retried(self):
        result = self.runs["drop"]
        self.assertEqual(result.returncode, 1, result.describe())
        self.assertIn(MAY_BE_LIVE, result.stderr)
        self.assertIn("tollvane-cli orders", result.stderr)
        placed = [o for o in dx_world(self.sims["drop"])["orders"]["10001"] if o["orderId"] >= 900001]
        self.assertEqual(len(placed), 1)
        self.assertEqual(len(dx_order_bodies(self.sims["drop"])), 1)


class IbTrading(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = {name: IbSim() for name in
                    ("entry", "cancel_one", "cancel_all", "close_whole", "close_half", "close_all", "live", "mismatch")}
        cls.sims["paper_only"] = IbSim(scenario="paper-only")
        cls.sims["drop"] = IbSim(faults=["drop-after-order"])
        entry = cls.sims["entry"]
        jobs = {
            "market": lambda: run(entry, ["buy", "AAPL", "5", "--yes"]),
            "limit": lambda: run(entry, ["sell", "AAPL", "10", "--limit", "999", "--yes"]),
            "stop_limit": lambda: run(entry, ["buy", "MSFT", "1", "--stop", "500", "--limit", "501", "--tif",
                                              "gtc", "--yes"]),
            "json_order": lambda: run(entry, ["--json", "sell", "MSFT", "2", "--limit", "900", "--yes"]),
            "rejected": lambda: run(entry, ["buy", "RJCT", "1", "--yes"]),
            "dry_run": lambda: run(entry, ["buy", "AAPL", "9", "--dry-run"]),
            "dry_run_rejected": lambda: run(entry, ["--json", "buy", "RJCT", "9", "--dry-run"]),
            "no_terminal": lambda: run(entry, ["buy", "AAPL", "7"]),
            "pty_no": lambda: run(entry, ["buy", "AAPL", "8"], answer="no\n"),
            "cancel_one": lambda: run(cls.sims["cancel_one"], ["--json", "cancel", "11", "--yes"]),
            "cancel_all": lambda: run(cls.sims["cancel_all"], ["cancel", "--all", "--yes"]),
            "cancel_all_paper": lambda: run(cls.sims["paper_only"], ["cancel", "--all", "--yes"]),
            "cancel_live": lambda: run(cls.sims["live"], ["cancel", "13", "--yes"]),
            "close_whole": lambda: run(cls.sims["close_whole"], ["close", "AAPL", "--yes"]),
            "close_half": lambda: run(cls.sims["close_half"], ["close", "AAPL", "--half", "--yes"]),
            "close_all": lambda: run(cls.sims["close_all"], ["--json", "close", "--all", "--yes"]),
            "mismatch": lambda: run(cls.sims["mismatch"], ["--account", "DU9999999", "buy", "AAPL", "1", "--yes"]),
            "drop": lambda: run(cls.sims["drop"], ["buy", "AAPL", "3", "--yes", "--wait", "2"]),
        }
        names = list(jobs)
        cls.runs = dict(zip(names, run_parallel([jobs[n] for n in names], workers=len(names))))
        after = {
            "orders_ids": lambda: run(entry, ["orders", "--ids"]),
            "json_orders": lambda: run(entry, ["--json", "orders"]),
            "json_status": lambda: run(entry, ["--json", "status"]),
            "json_positions": lambda: run(entry, ["--json", "positions"]),
            "json_accounts": lambda: run(entry, ["--json", "accounts"]),
        }
        names = list(after)
        cls.runs.update(zip(names, run_parallel([after[n] for n in names], workers=len(names))))

    @classmethod
    def tearDownClass(cls):
        for sim in cls.sims.values():
            sim.stop()

    def ok(self, name):
        result = self.runs[name]
        self.assertEqual(result.returncode, 0, result.describe())
        return result

    def test_orders_are_confirmed_acknowledged_and_listed(self):
        ids = {}
        for name in ("market", "limit", "stop_limit"):
            result = self.ok(name)
            words = result.stdout.split()
            self.assertEqual(words[0], "order", result.describe())
            self.assertIn(words[2], ("WORKING", "FILLED"), result.describe())
            ids[name] = int(words[1])
            self.assertIn("Initial margin change", result.stderr)
        booked = {o["order_id"]: o for o in ib_booked(self.sims["entry"])}
        self.assertEqual((booked[ids["market"]]["order_type"], booked[ids["market"]]["status"]), ("MKT", "Filled"))
        self.assertEqual((booked[ids["limit"]]["order_type"], booked[ids["limit"]]["lmt_price"]), ("LMT", 999.0))
        stop_limit = booked[ids["stop_limit"]]
        self.assertEqual((stop_limit["order_type"], stop_limit["aux_price"], stop_limit["lmt_price"], stop_limit["tif"]),
                         ("STP LMT", 500.0, 501.0, "GTC"))
        listed = self.ok("orders_ids").stdout
        for name in ("limit", "stop_limit"):
            self.assertIn(str(ids[name]), listed)

    def test_only_confirmed_orders_were_booked(self):
        quantities = sorted(o["quantity"] for o in ib_booked(self.sims["entry"]) if o["symbol"] != "RJCT")
        self.assertEqual(quantities, ["1", "10", "2", "5"])

    def test_a_rejected_order_shows_the_reason(self):
        result = self.runs["rejected"]
        self.assertEqual(result.returncode, 1, result.describe())
        # The what-if already refuses it; --yes does not override the broker's check.
        self.assertIn("not available for trading", result.stderr)
        self.assertEqual([o for o in ib_booked(self.sims["entry"]) if o["symbol"] == "RJCT"], [])

    def test_dry_run_sends_only_a_what_if(self):
        self.assertIn("Dry run: nothing was sent", self.ok("dry_run").stderr)
        document = json.loads(self.runs["dry_run_rejected"].stdout)
        self.assertEqual(self.runs["dry_run_rejected"].returncode, 1)
        self.assertEqual(document["check"]["verdict"], "refused")
        self.assertNotIn("9", [o["quantity"] for o in ib_booked(self.sims["entry"])])

    def test_confirmation_rules(self):
        self.assertEqual(self.runs["no_terminal"].returncode, 2, self.runs["no_terminal"].describe())
        self.assertEqual(self.runs["pty_no"].returncode, 1, self.runs["pty_no"].describe())
        quantities = [o["quantity"] for o in ib_booked(self.sims["entry"])]
        self.assertNotIn("7", quantities)
        self.assertNotIn("8", quantities)

    def test_json_order_and_reports(self):
        record = json.loads(self.ok("json_order").stdout)
        self.assertEqual((record["instrument"], record["status"], record["side"]), ("MSFT", "WORKING", "SELL"))
        working = [o for o in self.sims["entry"].ctl("orders")["orders"] if o["status"] in ("Submitted", "PreSubmitted")]
        orders = json.loads(self.ok("json_orders").stdout)
        self.assertEqual({o["orderId"] for o in orders}, {str(o["order_id"]) for o in working})
        status = json.loads(self.ok("json_status").stdout)
        self.assertEqual(status["account"]["id"], "DU1234567")
        positions = json.loads(self.ok("json_positions").stdout)
        held = {p["symbol"]: float(p["quantity"]) for p in self.sims["entry"].ctl("positions")["positions"]
                if p["account"] == "DU1234567"}
        self.assertEqual({p["symbol"]: p["quantity"] for p in positions}, held)
        self.assertEqual([a["id"] for a in json.loads(self.ok("json_accounts").stdout)], ["DU1234567", "U7654321"])

    def test_cancel_one(self):
        results = json.loads(self.ok("cancel_one").stdout)
        self.assertEqual(results, [{"orderId": "11", "symbol": "AAPL", "status": "CANCELLED", "error": None}])
        cancels = self.sims["cancel_one"].records("CANCEL_ORDER")
        self.assertEqual(len(cancels), 1)

    def test_cancel_all_goes_one_by_one_when_another_account_has_orders(self):
        result = self.ok("cancel_all")
        sim = self.sims["cancel_all"]
        self.assertEqual(sim.records("REQ_GLOBAL_CANCEL"), [])
        cancelled = sorted(int(r["fields"][1]) for r in sim.records("CANCEL_ORDER"))  # sv 200: 4, orderId, ...
        self.assertEqual(cancelled, [11, 12], result.describe())
        statuses = {o["order_id"]: o["status"] for o in sim.ctl("orders")["orders"]}
        self.assertEqual((statuses[11], statuses[12], statuses[13]), ("Cancelled", "Cancelled", "Submitted"))

    def test_cancel_all_uses_the_global_cancel_when_only_this_account_has_orders(self):
        self.ok("cancel_all_paper")
        sim = self.sims["paper_only"]
        self.assertEqual(len(sim.records("REQ_GLOBAL_CANCEL")), 1)
        self.assertEqual(sim.records("CANCEL_ORDER"), [])

    def test_a_live_accounts_order_is_not_cancelled(self):
        result = self.runs["cancel_live"]
        self.assertEqual(result.returncode, 1, result.describe())
        self.assertIn("live account U7654321", result.stderr)
        self.assertEqual(self.sims["live"].records("CANCEL_ORDER"), [])

    def test_close_whole_and_half(self):
        for name, quantity in (("close_whole", "100"), ("close_half", "50")):
            self.ok(name)
            booked = ib_booked(self.sims[name])
            self.assertEqual([(o["symbol"], o["action"], o["quantity"], o["order_type"]) for o in booked],
                             [("AAPL", "SELL", quantity, "MKT")])

    def test_close_all(self):
        results = json.loads(self.ok("close_all").stdout)
        sim = self.sims["close_all"]
        booked = sorted((o["symbol"], o["action"], o["quantity"]) for o in ib_booked(sim))
        self.assertEqual(booked, [("AAPL", "SELL", "100"), ("MSFT", "BUY", "20"), ("SPY", "SELL", "2.5")])
        statuses = {o["order_id"]: o["status"] for o in sim.ctl("orders")["orders"]}
        self.assertEqual((statuses[11], statuses[12], statuses[13]), ("Cancelled", "Cancelled", "Submitted"))
        self.assertEqual(len(results), 5)

    def test_account_mismatch_refuses(self):
        result = self.runs["mismatch"]
        self.assertEqual(result.returncode, 1, result.describe())
        self.assertIn("DU9999999", result.stderr)
        self.assertIn("DU1234567", result.stderr)
        self.assertEqual(self.sims["mismatch"].records("PLACE_ORDER"), [])

    def test_a_connection_dropped_after_sending(self):
        result = self.runs["drop"]
        self.assertEqual(result.returncode, 1, result.describe())
        self.assertIn(MAY_BE_LIVE, result.stderr)
        self.assertEqual([o["quantity"] for o in ib_booked(self.sims["drop"])], ["3"])


if __name__ == "__main__":
    unittest.main()
