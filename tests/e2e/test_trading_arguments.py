"""Commands with bad arguments: a usage error (status 2) before any connection."""

import re
import unittest

from dxsim_harness import DxSim, run_parallel
from ibsim_harness import IbSim
from trading_harness import run

# Any C0 control but newline and tab, DEL, and the C1 controls (U+0080..U+009F).
RAW_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f\x80-\x9f]")
CSI = "\u009b"  # the C1 control a terminal may take for ESC [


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
                    self.assertNotEqual(result.stderr.strip(), "", result.describe())
                    self.assertNotIn("Connecting", result.stderr, result.describe())
                    self.assertEqual(result.stdout, "")
            self.assertEqual(dx.requests(kind="http"), [])
            self.assertEqual(ib.stats()["connections_total"], 0)

    # The market-data and locate commands, and numbers or symbols the trading commands took
    # before: each is refused before connecting, with the rule it breaks named. (argument
    # list, what the message must say)
    MORE_CASES = [
        (["quotes", "AAPL", "--seconds", "nan"], "--seconds: 'nan' (must be a positive finite number)"),
        (["quotes", "AAPL", "--seconds", "1e300"], "--seconds: '1e300' (at most 604800 seconds)"),
        (["quotes", "AAPL", "--seconds", "inf"], "must be a positive finite number"),
        (["quotes", "AAPL", "--seconds", "0"], "must be a positive finite number"),
        (["quotes", "AAPL", "--count", "99999999999999999999"], "must be a whole number from 1 to 1000000"),
        (["quotes", "AAPL", "--count", "0"], "--count: '0' (must be a whole number from 1 to 1000000)"),
        (["quotes", "AAPL", "--count", "1.5"], "must be a whole number from 1 to 1000000"),
        (["quotes", "AAPL", "--count", "0x10"], "must be a whole number from 1 to 1000000"),
        (["quotes", ""], "SYMBOL: must not be empty"),
        (["quotes", "AAPL", "MS\x1b[2JFT"], "must not hold control characters"),
        (["quotes", "AA" + CSI + "PL"], "must not hold control characters"),
        (["locate", "request", "GME", "0x10"], "QUANTITY: '0x10' (must be a whole number from 1 to 1000000000)"),
        (["locate", "request", "GME", "0"], "QUANTITY: '0' (must be a whole number from 1 to 1000000000)"),
        (["locate", "request", "GME", "-5"], "must be a whole number from 1 to 1000000000"),
        (["locate", "request", "GME", "1e3"], "must be a whole number from 1 to 1000000000"),
        (["locate", "request", "", "10"], "SYMBOL: must not be empty"),
        (["locate", "request", "G" + CSI + "ME", "10"], "must not hold control characters"),
        (["locate", "accept", ""], "ID: must not be empty"),
        (["locate", "decline", "A\nB"], "must not hold control characters"),
        (["search", ""], "QUERY: must not be empty"),
        (["search", "a\x1b]0;PWNED\x07"], "must not hold control characters"),
        (["instrument", ""], "SYMBOL: must not be empty"),
        (["instrument", "AA" + CSI + "PL"], "must not hold control characters"),
        (["buy", "AAPL", "1e-320"], "QTY: '1e-320' (must be from 0.00000001 to 1000000000)"),
        (["buy", "AAPL", "1e30"], "QTY: '1e30' (must be from 0.00000001 to 1000000000)"),
        (["buy", "AA" + CSI + "PL", "1"], "must not hold control characters"),
        (["sell", "AAPL", "1", "--limit", "1e-320"], "--limit: '1e-320' (must be from"),
        (["close", "AAPL", "--qty", "1e30"], "--qty: '1e30' (must be from"),
    ]

    def test_every_command_refuses_before_connecting(self):
        with DxSim() as dx, IbSim() as ib:
            def case(args, expected, target):
                return args, expected, run(target, args, answer=None)
            jobs = [lambda a=a, e=e, t=t: case(a, e, t) for a, e in self.MORE_CASES for t in (dx, ib)]
            for args, expected, result in run_parallel(jobs):
                with self.subTest(args=args):
                    self.assertEqual(result.returncode, 2, result.describe())
                    self.assertIn(expected, result.stderr, result.describe())
                    self.assertNotIn("Connecting", result.stderr, result.describe())
                    self.assertIsNone(RAW_CONTROL.search(result.stderr), result.describe())
                    self.assertNotIn("179769", result.stderr)  # no 309-digit bound of a parser
                    self.assertEqual(result.stdout, "")
            self.assertEqual(dx.requests(kind="http"), [])
            self.assertEqual(ib.stats()["connections_total"], 0)

    def test_an_ib_order_id_that_is_no_number_is_refused_before_connecting(self):
        with IbSim() as ib:
            cases = [["cancel", "abc"], ["cancel", "12abc"], ["cancel", "1", "x"], ["cancel", "2147483648"],
                     ["cancel", "0x10"]]
            results = run_parallel([lambda a=a: (a, run(ib, a + ["--yes"])) for a in cases])
            for args, result in results:
                with self.subTest(args=args):
                    self.assertEqual(result.returncode, 2, result.describe())
                    self.assertIn("an Interactive Brokers order id is a whole number", result.stderr)
                    self.assertNotIn("Connecting", result.stderr, result.describe())
            self.assertEqual(ib.stats()["connections_total"], 0)

    def test_a_bad_quantity_is_named_in_the_message(self):
        with DxSim() as dx:
            result = run(dx, ["buy", "AAPL", "12abc"])
        self.assertEqual(result.returncode, 2)
        self.assertIn("QTY", result.stderr)
        self.assertIn("12abc", result.stderr)
        self.assertIn("positive finite number", result.stderr)


if __name__ == "__main__":
    unittest.main()
