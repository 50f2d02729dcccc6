"""Trading commands with bad arguments: a usage error (status 2) before any connection."""

import unittest

from dxsim_harness import DxSim, run_parallel
from ibsim_harness import IbSim
from trading_harness import run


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

    def test_a_bad_quantity_is_named_in_the_message(self):
        with DxSim() as dx:
            result = run(dx, ["buy", "AAPL", "12abc"])
        self.assertEqual(result.returncode, 2)
        self.assertIn("QTY", result.stderr)
        self.assertIn("12abc", result.stderr)
        self.assertIn("positive finite number", result.stderr)


if __name__ == "__main__":
    unittest.main()
