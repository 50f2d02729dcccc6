"""Trading from the command line against the IB gateway simulator: buy, sell, cancel and close
with preview (what-if), confirmation rules and acknowledgement, what the gateway received, and --json.

The cases run at the same time; cases that change an account get a simulator of their own.
"""

import json
import re
import unittest

from ibsim_harness import IbSim
from trading_harness import TradingCase, listing_jobs, run, run_all

MAY_BE_LIVE = "may be live"


def ib_booked(sim: IbSim, since_id: int = 1000):
    """Orders the gateway booked in this run (what-if orders are never booked)."""
    return [o for o in sim.ctl("orders")["orders"] if o["order_id"] >= since_id]


class IbTrading(TradingCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = {name: IbSim() for name in
                    ("cancel_one", "cancel_all", "close_whole", "close_half", "close_all", "live", "mismatch")}
        # Like the gateway, the entry gateway fills a market order a moment after it says it works.
        cls.sims["entry"] = IbSim(fill_delay=0.5)
        cls.sims["paper_only"] = IbSim(scenario="paper-only")
        cls.sims["cancel_dry"] = IbSim()
        cls.sims["cancel_dry_paper"] = IbSim(scenario="paper-only")
        cls.sims["drop"] = IbSim(faults=["drop-after-order"])
        cls.sims["words"] = IbSim()
        entry = cls.sims["entry"]

        # The gateway hands every new client the same next order id, and the simulator (unlike
        # TWS, which keeps ids per client) refuses an id another client used: the runs that
        # place orders on one gateway go one after the other.
        def placing():
            return {
                "market": run(entry, ["buy", "AAPL", "5", "--yes"]),
                "limit": run(entry, ["sell", "AAPL", "10", "--limit", "999", "--yes"]),
                "stop_limit": run(entry, ["buy", "MSFT", "1", "--stop", "500", "--limit", "501", "--tif", "gtc",
                                          "--yes"]),
                "json_order": run(entry, ["--json", "sell", "MSFT", "2", "--limit", "900", "--yes"]),
            }

        # A fill-or-kill order and a stop order, then how the orders read back.
        def words():
            words_sim = cls.sims["words"]
            return {
                "fok": run(words_sim, ["sell", "AAPL", "3", "--limit", "1", "--tif", "fok", "--yes"]),
                "stop": run(words_sim, ["sell", "AAPL", "4", "--stop", "100", "--yes"]),
                "words_ids": run(words_sim, ["orders", "--ids"]),
                "words_json": run(words_sim, ["--json", "orders"]),
            }

        jobs = {
            "placing": placing,
            "words": words,
            "rejected": lambda: run(entry, ["buy", "RJCT", "1", "--yes"]),
            "dry_run": lambda: run(entry, ["buy", "AAPL", "9", "--dry-run"]),
            "dry_run_rejected": lambda: run(entry, ["--json", "buy", "RJCT", "9", "--dry-run"]),
            "no_terminal": lambda: run(entry, ["buy", "AAPL", "7"]),
            "pty_no": lambda: run(entry, ["buy", "AAPL", "8"], answer="no\n"),
            "cancel_one": lambda: run(cls.sims["cancel_one"], ["--json", "cancel", "11", "--yes"]),
            # Order 12 was placed by client 2001: these runs are that client.
            "cancel_all": lambda: run(cls.sims["cancel_all"], ["cancel", "--all", "--yes"], client_id=2001),
            "cancel_all_paper": lambda: run(cls.sims["paper_only"], ["cancel", "--all", "--yes"], client_id=2001),
            "cancel_live": lambda: run(cls.sims["live"], ["cancel", "13", "--yes"]),
            # No terminal and no --yes: a dry run asks nothing and sends nothing.
            "cancel_dry_one": lambda: run(cls.sims["cancel_dry"], ["cancel", "11", "--dry-run"], client_id=2003),
            "cancel_dry_all": lambda: run(cls.sims["cancel_dry"], ["--json", "cancel", "--all", "--dry-run"],
                                          client_id=2001),
            "cancel_dry_global": lambda: run(cls.sims["cancel_dry_paper"], ["--json", "cancel", "--all", "--dry-run"],
                                             client_id=2001),
            "close_whole": lambda: run(cls.sims["close_whole"], ["close", "AAPL", "--yes"]),
            "close_half": lambda: run(cls.sims["close_half"], ["close", "AAPL", "--half", "--yes"]),
            "close_all": lambda: run(cls.sims["close_all"], ["--json", "close", "--all", "--yes"], client_id=2001),
            "mismatch": lambda: run(cls.sims["mismatch"], ["--account", "DU9999999", "buy", "AAPL", "1", "--yes"]),
            "drop": lambda: run(cls.sims["drop"], ["buy", "AAPL", "3", "--yes", "--wait", "2"]),
        }
        cls.runs = run_all(jobs)
        cls.runs.update(cls.runs.pop("placing"))
        cls.runs.update(cls.runs.pop("words"))
        cls.runs.update(run_all(listing_jobs(entry)))

    def test_orders_are_confirmed_acknowledged_and_listed(self):
        ids = {}
        lines = {}
        for name in ("market", "limit", "stop_limit"):
            result = self.ok(name)
            match = re.fullmatch(r"order (\d+) (.*)\n", result.stdout)
            self.assertIsNotNone(match, result.describe())
            ids[name] = int(match[1])
            lines[name] = match[2]
            self.assertIn("Initial margin change", result.stderr)
        booked = {o["order_id"]: o for o in ib_booked(self.sims["entry"])}
        # The gateway acknowledges a market order as working and fills it a moment later: the
        # line waits for the fill and names its average price.
        self.assertEqual(lines, {"market": f"FILLED: BUY 5 AAPL @ {booked[ids['market']]['avg_fill_price']}",
                                 "limit": "WORKING: SELL 10 AAPL", "stop_limit": "WORKING: BUY 1 MSFT"})
        self.assertEqual((booked[ids["market"]]["order_type"], booked[ids["market"]]["status"]), ("MKT", "Filled"))
        self.assertEqual((booked[ids["limit"]]["order_type"], booked[ids["limit"]]["lmt_price"]), ("LMT", 999.0))
        stop_limit = booked[ids["stop_limit"]]
        self.assertEqual((stop_limit["order_type"], stop_limit["aux_price"], stop_limit["lmt_price"], stop_limit["tif"]),
                         ("STP LMT", 500.0, 501.0, "GTC"))
        listed = self.ok("orders_ids").stdout
        for name in ("limit", "stop_limit"):
            self.assertIn(str(ids[name]), listed)

    def test_the_order_words_go_out_and_read_back_as_the_ticket_says_them(self):
        self.ok("fok")
        self.ok("stop")
        booked = {o["quantity"]: o for o in ib_booked(self.sims["words"])}
        # Fill-or-kill reaches the gateway as FOK, not as a day order.
        self.assertEqual((booked["3"]["order_type"], booked["3"]["tif"]), ("LMT", "FOK"))
        self.assertEqual((booked["4"]["order_type"], booked["4"]["aux_price"], booked["4"]["tif"]), ("STP", 100.0, "DAY"))
        stop_id = str(booked["4"]["order_id"])
        # The gateway's STP reads back in the words a ticket uses: STOP_MARKET.
        row = next(line for line in self.ok("words_ids").stdout.splitlines() if line.startswith(stop_id + " "))
        self.assertRegex(row, r"AAPL\s+SELL STOP_MARKET\s+4\.0\s+0\.00\s+100\.00\s+WORKING$")
        listed = {o["orderId"]: o for o in json.loads(self.ok("words_json").stdout)}
        self.assertEqual((listed[stop_id]["type"], listed[stop_id]["tif"]), ("STOP_MARKET", "DAY"))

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
        for record in self.sims["entry"].records("PLACE_ORDER"):
            self.assertIsNone(record["layout_error"])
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
        # The gateway's open orders of this account (order 13 of U7654321 is not listed).
        working = [o for o in self.sims["entry"].ctl("orders")["orders"]
                   if o["status"] in ("Submitted", "PreSubmitted") and o["account"] == "DU1234567"]
        orders = json.loads(self.ok("json_orders").stdout)
        self.assertEqual({o["orderId"] for o in orders}, {str(o["order_id"]) for o in working})
        self.assertEqual({o["account"] for o in orders}, {"DU1234567"})
        status = json.loads(self.ok("json_status").stdout)
        self.assertEqual(status["account"]["id"], "DU1234567")
        positions = json.loads(self.ok("json_positions").stdout)
        held = {p["symbol"]: float(p["quantity"]) for p in self.sims["entry"].ctl("positions")["positions"]
                if p["account"] == "DU1234567" and float(p["quantity"]) != 0}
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
        global_cancels = sim.records("REQ_GLOBAL_CANCEL")
        self.assertEqual(len(global_cancels), 1)
        self.assertIsNone(global_cancels[0]["layout_error"])
        self.assertEqual(global_cancels[0]["fields"], ["58", "", "2147483647"])  # server version 200
        self.assertEqual(sim.records("CANCEL_ORDER"), [])

    def test_cancel_dry_run_shows_the_requests_and_sends_nothing(self):
        one = self.ok("cancel_dry_one")
        self.assertIn("Cancel request for 11: by order id 11\n", one.stderr)
        self.assertTrue(one.stderr.endswith("Dry run: nothing was sent.\n"), one.describe())
        # Order 13 of the live account is among the gateway's open orders: no global cancel.
        document = json.loads(self.ok("cancel_dry_all").stdout)
        self.assertEqual(document, {"preview": [{"orderId": "11", "symbol": "AAPL", "by": "order id", "key": "11"},
                                                {"orderId": "12", "symbol": "MSFT", "by": "order id", "key": "12"}],
                                    "globalCancel": False, "notCancellable": []})
        # Only this account's orders, all cancellable here: one global cancel would go out.
        document = json.loads(self.ok("cancel_dry_global").stdout)
        self.assertTrue(document["globalCancel"])
        self.assertEqual([(r["orderId"], r["by"]) for r in document["preview"]],
                         [("11", "global cancel"), ("12", "global cancel")])
        for name in ("cancel_dry", "cancel_dry_paper"):
            sim = self.sims[name]
            self.assertEqual(sim.records("CANCEL_ORDER"), [])
            self.assertEqual(sim.records("REQ_GLOBAL_CANCEL"), [])
            self.assertEqual({o["status"] for o in sim.ctl("orders")["orders"]} & {"Cancelled", "PendingCancel"}, set())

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
