"""Orders as a real TWS reports them, against the IB gateway simulator's `tws-orders` scenario:
two orders entered by hand in TWS (order id 0 on the wire, told apart only by their permId, and
refused by CANCEL_ORDER), an order whose ORDER_STATUS follows its OPEN_ORDER, and stop orders.

Checked: what the reports show (the status of each order, also those with order id 0, and the
stop prices), that no cancel the gateway would refuse is ever sent (`cancel`, `cancel --all`,
`close --all`), what the user is told instead, and the exit statuses.

The cases run at the same time; the cases that cancel get a simulator of their own.
"""

import json
import unittest

from ibsim_harness import IbSim
from trading_harness import TradingCase, run, run_all

ORDERS = (
    "Symbol       Side     Type      Qty      Price     Status\n"
    + "-" * 58 + "\n"
    "AAPL          BUY    LIMIT     50.0     190.00    WORKING\n"
    "SPY          SELL STOP_MARKET      2.0       0.00    WORKING\n"
    "MSFT          BUY STOP_LIMIT     10.0     421.00    PENDING\n"
    "NVDA          BUY    LIMIT     40.0     118.00    WORKING\n"
)

# The orders entered in TWS are named by their permId, as TWS shows them; the account of each
# follows (an IB login may hold several).
ORDERS_WITH_IDS = (
    "Id             Account   Symbol       Side     Type      Qty      Price       Stop     Status\n"
    + "-" * 94 + "\n"
    "21             DU1234567 AAPL          BUY    LIMIT     50.0     190.00          -    WORKING\n"
    "22             DU1234567 SPY          SELL STOP_MARKET      2.0       0.00     540.00    WORKING\n"
    "TWS:1300000001 DU1234567 MSFT          BUY STOP_LIMIT     10.0     421.00     420.00    PENDING\n"
    "TWS:1300000002 DU1234567 NVDA          BUY    LIMIT     40.0     118.00          -    WORKING\n"
)

ENTERED_IN_TWS = ("was entered in TWS: it must be cancelled there (or by an API client with client id 0); "
                  "nothing was sent for it.")
MSFT_IN_TWS = "Order TWS:1300000001 BUY 10 MSFT STOP_LIMIT (PENDING) " + ENTERED_IN_TWS
NVDA_IN_TWS = "Order TWS:1300000002 BUY 40 NVDA LIMIT (WORKING) " + ENTERED_IN_TWS


def cancelled_ids(sim: IbSim) -> list:
    return sorted(int(r["fields"][1]) for r in sim.records("CANCEL_ORDER"))  # sv 200: 4, orderId, ...


def tws_statuses(sim: IbSim) -> dict:
    return {o["perm_id"]: o["status"] for o in sim.ctl("orders")["orders"] if o["entered_in_tws"]}


class OrdersEnteredInTws(TradingCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = {name: IbSim(scenario="tws-orders") for name in ("shared", "cancel_all", "close_all")}
        shared = cls.sims["shared"]
        jobs = {
            "orders": lambda: run(shared, ["orders"]),
            "orders_ids": lambda: run(shared, ["orders", "--ids"]),
            "orders_json": lambda: run(shared, ["--json", "orders"]),
            # Refused before anything is sent, so they may share the gateway.
            "cancel_zero": lambda: run(shared, ["cancel", "0", "--yes"]),
            "cancel_perm": lambda: run(shared, ["cancel", "TWS:1300000002", "--yes"]),
            "cancel_mixed": lambda: run(shared, ["cancel", "21", "0", "--yes"]),
            "close_all_dry": lambda: run(shared, ["--json", "close", "--all", "--dry-run"]),
            "cancel_all": lambda: run(cls.sims["cancel_all"], ["--json", "cancel", "--all", "--yes"]),
            "close_all": lambda: run(cls.sims["close_all"], ["--json", "close", "--all", "--yes"]),
        }
        cls.runs = run_all(jobs)

    def test_the_orders_tables(self):
        self.assertEqual(self.result("orders", 0).stdout, ORDERS)
        self.assertEqual(self.result("orders_ids", 0).stdout, ORDERS_WITH_IDS)

    def test_each_order_has_its_own_status_whatever_came_first(self):
        orders = json.loads(self.result("orders_json", 0).stdout)
        seen = [(o["orderId"], o["permId"], o["enteredInTws"], o["status"], o["filledQuantity"],
                 o["remainingQuantity"], o["averagePrice"], o["limitPrice"], o["stopPrice"]) for o in orders]
        self.assertEqual(seen, [
            # The ORDER_STATUS of 21 and of both orders entered in TWS follows their OPEN_ORDER.
            ("21", "1000000021", False, "WORKING", 20.0, 30.0, 189.95, 190.0, None),
            ("22", "1000000022", False, "WORKING", 0.0, 2.0, None, 0.0, 540.0),  # TWS sends 0.0 for no limit
            ("0", "1300000001", True, "PENDING", 0.0, 10.0, None, 421.0, 420.0),
            ("0", "1300000002", True, "WORKING", 15.0, 25.0, 117.9, 118.0, None),
        ])

    def test_cancel_by_id_refuses_an_order_entered_in_tws_and_sends_nothing(self):
        for name, said in (("cancel_zero", [MSFT_IN_TWS, NVDA_IN_TWS]), ("cancel_perm", [NVDA_IN_TWS]),
                           ("cancel_mixed", [MSFT_IN_TWS, NVDA_IN_TWS])):
            with self.subTest(name):
                result = self.result(name, 1)
                self.assertEqual([line for line in result.stderr_lines() if "TWS:" in line], said)
                self.assertNotIn("Cancel preview", result.stderr)
                self.assertEqual(result.stdout, "")
        shared = self.sims["shared"]
        self.assertEqual(shared.records("CANCEL_ORDER"), [])
        self.assertEqual(shared.records("REQ_GLOBAL_CANCEL"), [])
        self.assertEqual(tws_statuses(shared), {1300000001: "PreSubmitted", 1300000002: "Submitted"})

    def test_cancel_all_cancels_the_api_orders_one_by_one_and_leaves_those_entered_in_tws(self):
        result = self.result("cancel_all", 1)
        sim = self.sims["cancel_all"]
        # No CANCEL_ORDER 0, and no global cancel, which would reach the orders entered in TWS too.
        self.assertEqual(cancelled_ids(sim), [21, 22], result.describe())
        self.assertEqual(sim.records("REQ_GLOBAL_CANCEL"), [])
        self.assertEqual(tws_statuses(sim), {1300000001: "PreSubmitted", 1300000002: "Submitted"})
        self.assertIn(MSFT_IN_TWS, result.stderr_lines())
        self.assertIn(NVDA_IN_TWS, result.stderr_lines())
        results = json.loads(result.stdout)
        self.assertEqual([(r["orderId"], r.get("permId"), r["status"], r["error"] is None) for r in results], [
            ("0", "1300000001", None, False), ("0", "1300000002", None, False),
            ("21", None, "CANCELLED", True), ("22", None, "CANCELLED", True)])

    def test_close_all_leaves_the_orders_entered_in_tws_and_says_so(self):
        result = self.result("close_all", 1)
        sim = self.sims["close_all"]
        self.assertEqual(cancelled_ids(sim), [21, 22], result.describe())
        self.assertEqual(sim.records("REQ_GLOBAL_CANCEL"), [])
        self.assertEqual(tws_statuses(sim), {1300000001: "PreSubmitted", 1300000002: "Submitted"})
        booked = sorted((o["symbol"], o["action"], o["quantity"]) for o in sim.ctl("orders")["orders"]
                        if o["order_id"] >= 1000)
        self.assertEqual(booked, [("AAPL", "SELL", "100"), ("MSFT", "BUY", "20"), ("SPY", "SELL", "2.5")])
        self.assertIn(MSFT_IN_TWS, result.stderr_lines())
        self.assertIn(NVDA_IN_TWS, result.stderr_lines())
        self.assertEqual(len(json.loads(result.stdout)), 2 + 2 + 3)

    def test_close_all_dry_run_lists_only_the_cancels_it_would_send(self):
        result = self.result("close_all_dry", 1)
        self.assertEqual(json.loads(result.stdout)["cancel"], ["21", "22"])
        self.assertIn(MSFT_IN_TWS, result.stderr_lines())


if __name__ == "__main__":
    unittest.main()
