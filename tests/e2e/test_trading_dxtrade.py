"""Trading from the command line against the DXtrade simulator: buy, sell, cancel and close with
preview, confirmation rules and acknowledgement, what the platform received, and --json.

The cases run at the same time (a DXtrade connect alone waits several seconds by the protocol's
design); cases that change an account get a simulator of their own.
"""

import json
import re
import unittest

from dxsim_harness import DxSim
from trading_harness import TradingCase, listing_jobs, run, run_all

MAY_BE_LIVE = "may be live"


def dx_order_bodies(sim: DxSim):
    """The JSON bodies the platform got on its order endpoint (not the pre-check)."""
    bodies = []
    for record in sim.requests(kind="http", path="/api/orders/single"):
        bodies.append(json.loads(record.get("body") or "null"))
    return bodies


def dx_world(sim: DxSim):
    return sim.state()["world"]


class DxTrading(TradingCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = {}
        names = ["entry", "cancel_one", "cancel_all", "close_whole", "close_half", "close_all", "unknown_id",
                 "cancel_dry"]
        for name in names:
            cls.sims[name] = DxSim()
        cls.sims["drop"] = DxSim(faults=["drop-after-order"])
        cls.sims["no_check"] = DxSim(fail={"prospectiveMetrics/orders/single": 503})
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
            # No terminal and no --yes: a dry run asks nothing and sends nothing.
            "cancel_dry_one": lambda: run(cls.sims["cancel_dry"], ["cancel", "880001", "--dry-run"]),
            "cancel_dry_all": lambda: run(cls.sims["cancel_dry"], ["--json", "cancel", "--all", "--dry-run"]),
            "drop": lambda: run(cls.sims["drop"], ["buy", "AAPL", "3", "--yes"]),
            "no_check_yes": lambda: run(cls.sims["no_check"], ["buy", "AAPL", "4", "--yes"]),
            "no_check_no_terminal": lambda: run(cls.sims["no_check"], ["buy", "AAPL", "11"]),
        }
        cls.runs = run_all(jobs)
        after = listing_jobs(entry)
        after["orders_ids_all"] = lambda: run(entry, ["orders", "--ids", "--all"])
        cls.runs.update(run_all(after))

    def entry_bodies(self):
        return dx_order_bodies(self.sims["entry"])

    def test_orders_are_confirmed_acknowledged_and_listed(self):
        ids = {}
        # The line names the order; a filled one also its average price (the platform's).
        for name, status, what in (("market", "COMPLETED", "BUY 5 AAPL @ {}"), ("limit", "WORKING", "SELL 3 MSFT"),
                                   ("stop_limit", "WORKING", "BUY 2 AAPL")):
            result = self.ok(name)
            match = re.fullmatch(r"order (\d+) (\S+): (.*)\n", result.stdout)
            self.assertIsNotNone(match, result.describe())
            ids[name] = match[1]
            booked = next(o for o in dx_world(self.sims["entry"])["orders"]["10001"] if str(o["orderId"]) == match[1])
            self.assertEqual((match[2], match[3]), (status, what.format(booked["averagePrice"])), result.describe())
            self.assertIn("Order preview:", result.stderr)
            self.assertIn("Resulting buying power", result.stderr)
        # orders --ids lists the working orders; --all every state.
        listed = self.ok("orders_ids").stdout
        for name in ("limit", "stop_limit"):
            self.assertIn(ids[name], listed)
        self.assertNotIn(ids["market"], listed)
        self.assertIn(ids["market"], self.ok("orders_ids_all").stdout)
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
        self.assertEqual(result.stdout, "order 880001 CANCELED: BUY 10 AAPL\n")
        deletes = self.sims["cancel_one"].requests(kind="http", path="/api/orders/cancel")
        self.assertEqual(len(deletes), 1)
        self.assertIn("orderChainId=880001", deletes[0]["query"])

    def test_cancel_all(self):
        results = json.loads(self.ok("cancel_all").stdout)
        # One spelling of the status on both back ends (the platform says CANCELED).
        self.assertEqual({(r["orderId"], r["status"]) for r in results},
                         {("880001", "CANCELLED"), ("880002", "CANCELLED")})
        self.assertEqual(len(self.sims["cancel_all"].requests(kind="http", path="/api/orders/cancel")), 2)

    def test_cancel_dry_run_shows_the_requests_and_sends_nothing(self):
        one = self.ok("cancel_dry_one")
        self.assertIn("Cancel request for 880001: by order chain 880001\n", one.stderr)
        self.assertTrue(one.stderr.endswith("Dry run: nothing was sent.\n"), one.describe())
        document = json.loads(self.ok("cancel_dry_all").stdout)
        self.assertFalse(document["globalCancel"])
        self.assertEqual(document["notCancellable"], [])
        self.assertEqual({(r["orderId"], r["by"], r["key"]) for r in document["preview"]},
                         {("880001", "order chain", "880001"), ("880002", "order chain", "880002")})
        self.assertEqual(self.sims["cancel_dry"].requests(kind="http", path="/api/orders/cancel"), [])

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

    def test_an_unavailable_check_needs_an_explicit_confirmation(self):
        sent = self.ok("no_check_yes")
        self.assertIn("check unavailable", sent.stderr)
        self.assertIn("COMPLETED", sent.stdout)
        self.assertEqual(self.runs["no_check_no_terminal"].returncode, 2)
        self.assertEqual([abs(b["quantity"]) for b in dx_order_bodies(self.sims["no_check"])], [4])

    def test_a_connection_dropped_after_sending_is_not_retried(self):
        result = self.runs["drop"]
        self.assertEqual(result.returncode, 1, result.describe())
        self.assertIn(MAY_BE_LIVE, result.stderr)
        self.assertIn("tollvane-cli orders", result.stderr)
        placed = [o for o in dx_world(self.sims["drop"])["orders"]["10001"] if o["orderId"] >= 900001]
        self.assertEqual(len(placed), 1)
        self.assertEqual(len(dx_order_bodies(self.sims["drop"])), 1)


if __name__ == "__main__":
    unittest.main()
