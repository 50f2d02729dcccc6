"""A quote stream that hears nothing says so: after a quiet spell without a quote for a symbol,
one line on standard error names it, and the stream keeps waiting (a quote that comes later is
shown, and a new quiet spell is named again). The quiet spell (10 s) is shortened for the tests
with TOLLVANE_TEST_QUOTE_QUIET_MS.

The DXtrade simulator sends one quote when a symbol is subscribed and no more (unless told to
tick); the IB simulator, with no quote interval, sends the book once.
"""

import re
import threading
import unittest

import ibsim_harness
from dxsim_harness import DxSim, run_cli, run_cli_watching, run_parallel
from ibsim_harness import IbSim

QUIET = {"TOLLVANE_TEST_QUOTE_QUIET_MS": "1000"}
NOTICE = "no quote for {} for 1 s: market closed or no data?"


def notices(stderr: str, symbol: str) -> int:
    return len(re.findall("(?m)^" + re.escape(NOTICE.format(symbol)) + "$", stderr))


class QuietQuoteStreams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dx_once = DxSim()
        cls.dx_ticking = DxSim(faults=["quote-stream=0.2"])
        cls.ib_once = IbSim(quote_interval=0)
        cls.ib_later = IbSim(quote_interval=0)

        def dx_later_quote(line: str):
            # The platform speaks again after the first notice: a new AAPL quote at 150.
            if line.startswith("no quote for AAPL") and not cls.dx_pushed.is_set():
                cls.dx_pushed.set()
                cls.dx_once.push("QUOTE", [{"symbol": "AAPL", "bid": 150.0, "ask": 150.04, "markPrice": 150.02}])

        def ib_later_quote(line: str):
            if line.startswith("no quote for AAPL") and not cls.ib_pushed.is_set():
                cls.ib_pushed.set()
                cls.ib_later.ctl("quote AAPL bid=150")

        cls.dx_pushed = threading.Event()
        cls.ib_pushed = threading.Event()
        jobs = {
            "dx_once": lambda: run_cli_watching(cls.dx_once, ["quotes", "AAPL", "--count", "50", "--seconds", "5"],
                                                dx_later_quote, env=QUIET),
            "dx_ticking": lambda: run_cli(cls.dx_ticking, "quotes", "AAPL", "--seconds", "2.5", env=QUIET),
            "ib_once": lambda: ibsim_harness.run_cli(cls.ib_once.address, "--json", "quotes", "AAPL", "MSFT",
                                                     "--count", "50", "--seconds", "3", env=QUIET),
            "ib_later": lambda: ibsim_harness.run_cli_watching(
                cls.ib_later.address, ["quotes", "AAPL", "--count", "50", "--seconds", "5"], ib_later_quote, env=QUIET),
        }
        cls.runs = dict(zip(jobs, run_parallel(list(jobs.values()), workers=len(jobs))))

    @classmethod
    def tearDownClass(cls):
        for sim in (cls.dx_once, cls.dx_ticking, cls.ib_once, cls.ib_later):
            sim.stop()

    def ok(self, name):
        result = self.runs[name]
        self.assertEqual(result.returncode, 0, result.describe())
        return result

    def test_a_silent_symbol_is_named_once_per_quiet_spell_and_the_stream_goes_on(self):
        for name, pushed, price in (("dx_once", self.dx_pushed, "150.00 ×"), ("ib_later", self.ib_pushed, "150.00 ×")):
            result = self.ok(name)
            self.assertTrue(pushed.is_set(), result.describe())
            # The quote after the first notice is shown; the silence after it is named again.
            self.assertIn(price, result.stdout, result.describe())
            self.assertEqual(notices(result.stderr, "AAPL"), 2, result.describe())

    def test_each_silent_symbol_is_named_and_json_stays_on_standard_output(self):
        result = self.ok("ib_once")
        self.assertEqual((notices(result.stderr, "AAPL"), notices(result.stderr, "MSFT")), (1, 1), result.describe())
        self.assertNotIn("no quote", result.stdout)
        self.assertTrue(result.stdout.strip(), result.describe())

    def test_a_stream_that_talks_says_nothing(self):
        result = self.ok("dx_ticking")
        self.assertGreater(len(result.stdout.splitlines()), 3, result.describe())
        self.assertNotIn("no quote", result.stderr, result.describe())


if __name__ == "__main__":
    unittest.main()
