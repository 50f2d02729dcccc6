"""tollvane-cli probe-history with broker_type = "ibkr" against the IB gateway simulator: the
streaming threads' events within the probe's ten seconds, and the send-rate bound towards
the gateway, counted by the simulator while the P&L thread asks for an account summary on
every one of a fast stream of P&L updates."""

import json
import threading
import unittest

from ibsim_harness import IbSim, run_cli, run_cli_watching, run_parallel

PACING_LIMIT = 50  # messages in any rolling second; the gateway disconnects a client above it

sims = {}
runs = {}


def setUpModule():
    sims["orders"] = IbSim(pnl_interval=1.0)
    sims["pacing"] = IbSim(pnl_interval=0.005)

    def probe_with_order_change():
        # Once the probe listens, the scripted order 11 changes its status in TWS: the
        # gateway reports it (OPEN_ORDER + ORDER_STATUS) to every connection.
        changed = threading.Event()

        def on_line(line: str) -> None:
            if line.startswith("POST sent, listening") and not changed.is_set():
                changed.set()
                sims["orders"].ctl("status 11 PreSubmitted")

        return run_cli_watching(sims["orders"].address, ["probe-history"], on_line)

    jobs = {
        "orders": probe_with_order_change,
        "pacing": lambda: run_cli(sims["pacing"].address, "probe-history"),
    }
    runs.update(zip(jobs.keys(), run_parallel(jobs.values())))


def tearDownModule():
    for sim in sims.values():
        sim.stop()


def order_events(stdout: str):
    """The (header, [order JSON]) pairs of the dump."""
    events = []
    decoder = json.JSONDecoder()
    rest = stdout
    while "=== ORDERS event:" in rest:
        start = rest.index("=== ORDERS event:")
        header_end = rest.index("\n", start)
        header = rest[start:header_end]
        count = int(header.rsplit("count=", 1)[1].split(" ")[0])
        body = rest[header_end + 1:]
        orders = []
        for _ in range(count):
            body = body.lstrip()
            order, used = decoder.raw_decode(body)
            orders.append(order)
            body = body[used:]
        events.append((header, orders))
        rest = body
    return events


class IbkrProbeTest(unittest.TestCase):
    def test_order_events_of_the_threads_are_dumped(self):
        run = runs["orders"]
        self.assertEqual(run.returncode, 0, run.describe())
        lines = run.stderr_lines()
        # The snapshot holds the paper account's orders; order 13 of the live account is left out.
        self.assertIn("Orders from WS handshake: 2", lines, run.describe())
        self.assertIn("  [handshake] AAPL WORKING chain=11", lines)
        self.assertIn("POST sent, listening for WS response...", lines)

        events = order_events(run.stdout)
        # One event for the open order and one for its status, each with the account's whole
        # order list: order 11 as reported, and order 12 as the connection found it.
        self.assertEqual(len(events), 2, run.describe())
        for header, orders in events:
            self.assertEqual(header, "=== ORDERS event: account=DU1234567 count=2 ===")
            self.assertEqual([o["orderId"] for o in orders], ["11", "12"])
            self.assertEqual(orders[0]["orderChainId"], "11")
            self.assertEqual(orders[0]["instrument"], "AAPL")
            self.assertEqual({o["account"] for o in orders}, {"DU1234567"})
            self.assertEqual(orders[0]["side"], "BUY")
            self.assertEqual(orders[0]["type"], "LIMIT")
            self.assertEqual(orders[0]["limitPrice"], 140.0)
            self.assertEqual(len(orders[0]), 24)
            self.assertEqual((orders[1]["instrument"], orders[1]["status"]), ("MSFT", "PENDING"))
        # The status message brings the fill figures.
        self.assertEqual(events[1][1][0]["status"], "PENDING")
        self.assertIsNotNone(events[1][1][0]["filledQuantity"])
        self.assertTrue(run.stdout.endswith("Total orders received: 4\n"), run.describe())
        # The P&L thread's metrics arrive as other events (Metrics is alternative 2).
        self.assertIn("[ws] other event: Discriminant(2)", lines)

    def test_sending_stays_within_the_gateways_rate_limit(self):
        run = runs["pacing"]
        self.assertEqual(run.returncode, 0, run.describe())
        stats = sims["pacing"].stats()
        summaries = sims["pacing"].records("REQ_ACCOUNT_SUMMARY")
        total = len(sims["pacing"].records())
        self.assertGreater(total, PACING_LIMIT, "too little traffic to test the bound")
        self.assertLessEqual(stats["max_rate"], PACING_LIMIT, stats)
        self.assertEqual(stats["pacing_disconnects"], 0, stats)
        self.assertGreater(len(summaries), 1)
        self.assertTrue(run.stdout.endswith("No ORDERS events received within 10s after POST.\n"), run.describe())


if __name__ == "__main__":
    unittest.main()
