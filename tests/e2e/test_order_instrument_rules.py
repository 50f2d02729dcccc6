"""Orders held to the instrument they trade, on both simulators: a symbol the broker does not
know exactly, a price off the tick grid and a quantity off the quantity step are refused after
connecting and before the preview, with nothing sent (no pre-check, no what-if, no order); the
symbol is matched in capitals. On a terminal, sending an order the broker's check refused
takes the word "override".

The cases run at the same time; only the cases that send get a simulator of their own.
"""

import json
import unittest

from dxsim_harness import DxSim, run_parallel
from ibsim_harness import IbSim
from trading_harness import run

OFF_TICK = ("Not sent: limit 189.123456789 is not a multiple of the tick size 0.01 for AAPL; "
            "nearest valid prices: 189.12 or 189.13.")


def dx_requests(sim: DxSim, path: str):
    return [json.loads(r.get("body") or "null") for r in sim.requests(kind="http", path=path)]


def dx_orders(sim: DxSim):
    return dx_requests(sim, "/api/orders/single")


def dx_checks(sim: DxSim):
    return dx_requests(sim, "/api/prospectiveMetrics/orders/single")


def ib_placed(sim: IbSim):
    """Every PLACE_ORDER the gateway got, what-if orders included."""
    return sim.records("PLACE_ORDER")


class InstrumentRules(unittest.TestCase):
    # (name, arguments, the line standard error must hold); each is refused with status 1
    # on both back ends and sends nothing at all.
    REFUSED = [
        ("off_tick_limit", ["buy", "AAPL", "1", "--limit", "189.123456789", "--yes"], OFF_TICK),
        ("off_tick_dry_run", ["buy", "AAPL", "1", "--limit", "189.123456789", "--dry-run"], OFF_TICK),
        ("off_tick_stop", ["sell", "AAPL", "1", "--stop", "150.005", "--yes"],
         "Not sent: stop 150.005 is not a multiple of the tick size 0.01 for AAPL; "
         "nearest valid prices: 150 or 150.01."),
        ("below_one_tick", ["buy", "AAPL", "1", "--limit", "0.004", "--yes"],
         "Not sent: limit 0.004 is not a multiple of the tick size 0.01 for AAPL; nearest valid price: 0.01."),
        ("unknown_symbol", ["buy", "ZZZZ", "1", "--limit", "5", "--yes"], "Unknown symbol ZZZZ: "),
    ]
    # DXtrade's stocks trade in whole shares (quantityIncrement 1).
    DX_REFUSED = [
        ("fraction", ["buy", "AAPL", "1.5", "--yes"],
         "Not sent: quantity 1.5 is not a multiple of the quantity step 1 for AAPL; "
         "nearest valid quantities: 1 or 2."),
        ("tiny", ["buy", "AAPL", "0.0001", "--dry-run"],
         "Not sent: quantity 0.0001 is not a multiple of the quantity step 1 for AAPL; nearest valid quantity: 1."),
        ("close_fraction", ["close", "AAPL", "--qty", "2.5", "--yes"],
         "Not sent: quantity 2.5 is not a multiple of the quantity step 1 for AAPL; "
         "nearest valid quantities: 2 or 3."),
        ("close_off_tick", ["close", "AAPL", "--limit", "190.001", "--yes"],
         "Not sent: limit 190.001 is not a multiple of the tick size 0.01 for AAPL; "
         "nearest valid prices: 190 or 190.01."),
    ]
    # The gateway's contract details give AAPL a size increment of 0.0001.
    IB_REFUSED = [
        ("finer_than_the_increment", ["buy", "AAPL", "0.00001", "--yes"],
         "Not sent: quantity 0.00001 is not a multiple of the quantity step 0.0001 for AAPL; "
         "nearest valid quantity: 0.0001."),
    ]

    @classmethod
    def setUpClass(cls):
        cls.dx = DxSim()  # refused cases only: nothing is booked on it
        cls.ib = IbSim()
        cls.dx_send = DxSim()
        cls.ib_send = IbSim()
        cls.dx_refused = DxSim()  # the broker's check refuses; the user overrides or not
        jobs = {}
        for name, args, _ in cls.REFUSED:
            jobs["dx_" + name] = lambda a=args: run(cls.dx, a)
            jobs["ib_" + name] = lambda a=args: run(cls.ib, a)
        for name, args, _ in cls.DX_REFUSED:
            jobs["dx_" + name] = lambda a=args: run(cls.dx, a)
        for name, args, _ in cls.IB_REFUSED:
            jobs["ib_" + name] = lambda a=args: run(cls.ib, a)
        jobs.update({
            "dx_lower_case": lambda: run(cls.dx_send, ["buy", "aapl", "2", "--limit", "189.120000", "--yes"]),
            "ib_lower_case": lambda: run(cls.ib_send, ["buy", "aapl", "2", "--limit", "189.120000", "--yes"]),
            "ib_fraction_allowed": lambda: run(cls.ib_send, ["buy", "AAPL", "1.5", "--limit", "1", "--dry-run"]),
            "dx_refused_y": lambda: run(cls.dx_refused, ["buy", "AAPL", "100001"], answer="y\n"),
            "dx_refused_override": lambda: run(cls.dx_refused, ["buy", "AAPL", "2000", "--limit", "189"],
                                               answer=" Override \n"),
        })
        names = list(jobs)
        cls.runs = dict(zip(names, run_parallel([jobs[n] for n in names], workers=12)))

    @classmethod
    def tearDownClass(cls):
        for sim in (cls.dx, cls.ib, cls.dx_send, cls.ib_send, cls.dx_refused):
            sim.stop()

    def test_misfits_are_refused_before_anything_is_sent(self):
        cases = [("dx_" + n, a, e) for n, a, e in self.REFUSED + self.DX_REFUSED]
        cases += [("ib_" + n, a, e) for n, a, e in self.REFUSED + self.IB_REFUSED]
        for name, _, expected in cases:
            with self.subTest(name):
                result = self.runs[name]
                self.assertEqual(result.returncode, 1, result.describe())
                self.assertIn(expected, result.stderr, result.describe())
                self.assertNotIn("Order preview", result.stderr)
                self.assertNotIn("Close preview", result.stderr)
                self.assertEqual(result.stdout, "")
        self.assertEqual(dx_checks(self.dx), [])
        self.assertEqual(dx_orders(self.dx), [])
        self.assertEqual(self.dx.requests(kind="http", path="/api/positions/close"), [])
        self.assertEqual(ib_placed(self.ib), [])

    def test_a_symbol_is_matched_in_capitals(self):
        for name in ("dx_lower_case", "ib_lower_case"):
            with self.subTest(name):
                result = self.runs[name]
                self.assertEqual(result.returncode, 0, result.describe())
                self.assertIn("Symbol:        AAPL\n", result.stderr)
        self.assertEqual([(b["legs"][0]["symbol"], b["limitPrice"]) for b in dx_orders(self.dx_send)],
                         [("AAPL", 189.12)])
        booked = self.ib_send.ctl("orders")["orders"]
        self.assertEqual([(o["symbol"], o["quantity"]) for o in booked if o["order_id"] >= 1000], [("AAPL", "2")])

    def test_fractions_pass_where_the_instrument_allows_them(self):
        result = self.runs["ib_fraction_allowed"]
        self.assertEqual(result.returncode, 0, result.describe())
        self.assertIn("Quantity:      1.5\n", result.stderr)
        self.assertIn("Dry run: nothing was sent.", result.stderr)

    def test_a_refused_check_is_overridden_only_by_the_word(self):
        declined = self.runs["dx_refused_y"]
        self.assertEqual(declined.returncode, 1, declined.describe())
        self.assertIn("Broker check:  REFUSED", declined.stderr)
        self.assertIn("The broker's check refused this. To send it anyway, type override: ", declined.stderr)
        self.assertIn("Not sent.", declined.stderr)
        overridden = self.runs["dx_refused_override"]
        self.assertEqual(overridden.returncode, 0, overridden.describe())
        self.assertIn("Broker check:  REFUSED", overridden.stderr)
        self.assertEqual([abs(b["quantity"]) for b in dx_orders(self.dx_refused)], [2000])


if __name__ == "__main__":
    unittest.main()
