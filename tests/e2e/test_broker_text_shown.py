"""What a broker sends reaches the terminal only in a safe form, and an answer the client
cannot read whole is an error, never an empty report.

- Rejection reasons (DXtrade and IB error 201), the search table, the instrument block and
  the history rows carry the simulators' hostile texts (terminal escape codes, a line break,
  a C1 CSI): each is shown escaped on its own line, in text mode and on standard error with
  --json.
- IB ticks with NaN, infinities and 1e308 show "-", never "nan" or 309 digits.
- An instrument answer with a number beyond the double range is named as unreadable.
- A cancel whose request failed (504) says it may have gone through and does not wait.
- A history answer of one push message over the 16 MiB limit is an error (status 1).

Every run of the module starts at once in setUpModule; the tests check what each printed
and what the simulators received.
"""

import json
import re
import threading
import time
import unittest

import ibsim_harness
from dxsim_harness import DxSim, run_cli, run_parallel
from ibsim_harness import IbSim
from trading_harness import run

# Any C0 control but newline and tab, DEL, and the C1 controls (U+0080..U+009F).
RAW_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f\x80-\x9f]")
# The simulators' hostile rejection reason, as the client shows it.
REASON_SHOWN = "\\x1b[2J\\x1b]0;PWNED\\x07\\x0aorder 1 FILLED"
# The DXtrade simulator's hostile-text, as the client shows it.
HOSTILE_SHOWN = "\\x1b[2J\\x1b]0;PWNED\\x07\\x0aFAKE\\xc2\\x9b1m"

sims = {}
runs = {}


def ib_quotes_with_absurd_ticks(ib):
    """quotes AAPL on IB while the gateway sends NaN, infinite and 1e308 prices and sizes, then a sane quote."""
    def act():
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not ib.ctl("market-data")["streams"]:
            time.sleep(0.1)
        ib.ctl("quote AAPL bid=nan ask=1e308 last=inf bid_size=1e30 ask_size=NaN")
        time.sleep(0.3)
        ib.ctl("quote AAPL bid=-inf ask=1.7976931348623157e308 last=nan")
        time.sleep(0.3)
        ib.ctl("quote AAPL bid=1.5 ask=1.6 last=1.55")
    actor = threading.Thread(target=act)
    actor.start()
    try:
        return ibsim_harness.run_cli(ib.address, "quotes", "AAPL", "--seconds", "4", client_id=4101)
    finally:
        actor.join()


def setUpModule():
    sims.update({
        "reject": DxSim(faults=["reject-reason"]),
        "reject_json": DxSim(faults=["reject-reason"]),
        "ib_reject": IbSim(faults=["hostile-reject"]),
        "hostile": DxSim(faults=["hostile-text"]),
        "huge": DxSim(faults=["instrument-huge-number"]),
        "cancel_504": DxSim(fail={"orders/cancel": 504}),
        "oversized": DxSim(faults=["history-oversized"]),
        "oversized_debug": DxSim(faults=["history-oversized"]),
        "ib_ticks": IbSim(),
    })
    jobs = {
        "reject": lambda: run(sims["reject"], ["buy", "AAPL", "1", "--yes"]),
        "reject_json": lambda: run(sims["reject_json"], ["--json", "buy", "AAPL", "1", "--yes"]),
        "ib_reject": lambda: run(sims["ib_reject"], ["buy", "AAPL", "1", "--yes"]),
        "search": lambda: run_cli(sims["hostile"], "search", "a"),
        "instrument": lambda: run_cli(sims["hostile"], "instrument", "AAPL"),
        "history": lambda: run_cli(sims["hostile"], "history"),
        "huge": lambda: run_cli(sims["huge"], "instrument", "AAPL"),
        # The wait is an hour: a run that waited for it would hit the harness's guard.
        "cancel_504": lambda: run(sims["cancel_504"], ["cancel", "880001", "--yes", "--wait", "3600"]),
        "oversized": lambda: run_cli(sims["oversized"], "--json", "history"),
        "oversized_debug": lambda: run_cli(sims["oversized_debug"], "history", env={"TOLLVANE_DEBUG": "1"}),
        "ib_ticks": lambda: ib_quotes_with_absurd_ticks(sims["ib_ticks"]),
    }
    runs.update(zip(jobs.keys(), run_parallel(list(jobs.values()), workers=len(jobs))))


def tearDownModule():
    for sim in sims.values():
        sim.stop()


class Rejections(unittest.TestCase):
    def assert_no_raw_controls(self, run):
        self.assertIsNone(RAW_CONTROL.search(run.stdout), run.describe())
        self.assertIsNone(RAW_CONTROL.search(run.stderr), run.describe())

    def test_dxtrade_reason_is_escaped_on_the_line(self):
        run = runs["reject"]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assert_no_raw_controls(run)
        self.assertRegex(run.stdout, r"(?m)^order \S+ REJECTED: " + re.escape(REASON_SHOWN) + "$")
        self.assertNotRegex(run.stdout + run.stderr, r"(?m)^order 1 FILLED")
        self.assertEqual(len(sims["reject"].requests(path="/api/orders/single")), 1)

    def test_dxtrade_reason_on_standard_error_with_json(self):
        run = runs["reject_json"]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assert_no_raw_controls(run)
        self.assertIn("REJECTED: " + REASON_SHOWN + "\n", run.stderr)
        record = json.loads(run.stdout)
        # The JSON document keeps the broker's text as it came (JSON escapes it).
        self.assertEqual(record["rejectReason"], "\x1b[2J\x1b]0;PWNED\x07\norder 1 FILLED")
        self.assertEqual(len(sims["reject_json"].requests(path="/api/orders/single")), 1)

    def test_ib_201_text_is_escaped_on_the_line(self):
        run = runs["ib_reject"]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assert_no_raw_controls(run)
        self.assertIn(REASON_SHOWN, run.stdout + run.stderr)
        self.assertNotRegex(run.stdout + run.stderr, r"(?m)^order 1 FILLED")
        # One order reached the gateway (the what-if preview is never booked), and it was refused.
        booked = [o for o in sims["ib_reject"].ctl("orders")["orders"] if o["order_id"] >= 1000]
        self.assertEqual([o["status"] for o in booked], ["Inactive"], booked)


class Reports(unittest.TestCase):
    def check(self, name, min_escapes):
        run = runs[name]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIsNone(RAW_CONTROL.search(run.stdout), run.describe())
        self.assertIsNone(RAW_CONTROL.search(run.stderr), run.describe())
        self.assertGreaterEqual(run.stdout.count(HOSTILE_SHOWN), min_escapes, run.describe())
        # The broker's line break never starts a line of its own.
        self.assertNotRegex(run.stdout, r"(?m)^FAKE", run.describe())
        return run

    def test_search_table(self):
        run = self.check("search", 3)
        lines = run.stdout.splitlines()
        self.assertTrue(lines[0].startswith("Symbol"), run.describe())

    def test_every_field_of_the_instrument_block(self):
        run = self.check("instrument", 5)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[0], "=== AAPL" + HOSTILE_SHOWN + " ===")
        for label in ("Description:", "Type:", "Currency:", "Hours:"):
            line = next(line for line in lines if line.startswith(label))
            self.assertIn(HOSTILE_SHOWN, line, line)
        self.assertTrue(any(line.startswith(HOSTILE_SHOWN + ":") for line in lines), run.stdout)

    def test_history_rows(self):
        run = self.check("history", 2)
        self.assertTrue(run.stdout.startswith("Time"), run.describe())


class Numbers(unittest.TestCase):
    def test_ib_ticks_that_are_no_numbers_show_a_dash(self):
        run = runs["ib_ticks"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertNotRegex(run.stdout.lower(), r"nan|inf", run.describe())
        self.assertNotRegex(run.stdout, r"\d{16}", run.describe())
        self.assertIn("1.50 × ", run.stdout, run.describe())  # the sane quote still came through

    def test_an_unreadable_number_is_not_called_not_found(self):
        run = runs["huge"]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertIn("answer about instrument AAPL could not be read", run.stderr)
        self.assertNotIn("not found", run.stderr)
        self.assertEqual(run.stdout, "")


class FailedCancel(unittest.TestCase):
    def test_a_504_says_the_cancel_may_have_gone_through(self):
        run = runs["cancel_504"]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertIn("Cancel of order 880001 failed", run.stderr)
        self.assertIn("The cancel was possibly sent; check with `tollvane-cli orders`.", run.stderr)
        self.assertNotIn("No word on the cancel", run.stderr)
        self.assertEqual(len(sims["cancel_504"].requests(path="/api/orders/cancel")), 1)


class OversizedAnswer(unittest.TestCase):
    def test_a_history_answer_over_the_message_limit_is_an_error(self):
        for name in ("oversized", "oversized_debug"):
            with self.subTest(name):
                run = runs[name]
                self.assertEqual(run.returncode, 1, run.describe())
                self.assertIn("History request failed: the push channel failed", run.stderr)
                self.assertIn("16777216", run.stderr)
                self.assertEqual(run.stdout, "")  # neither "No orders in this range." nor []
                self.assertEqual(len(sims[name].requests(path="/api/orders/historyToOrders")), 1)


if __name__ == "__main__":
    unittest.main()
