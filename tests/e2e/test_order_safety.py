"""What the user is told about an order must match what the platform holds: a rejection of
another order is not ours, a gateway warning does not make a live order rejected, and a
program stopped by a signal after sending says the order may be live.

Each case asserts what the simulator booked, what the user saw and the exit status.
"""

import json
import signal
import subprocess
import tempfile
import time
import unittest

import dxsim_harness
import ibsim_harness
from cli_run import Run, base_env, cli_command
from dxsim_harness import DxSim, run_parallel
from ibsim_harness import IbSim
from trading_harness import run

MAY_BE_LIVE = "it may be live"


def dx_order_bodies(sim: DxSim):
    return [json.loads(r.get("body") or "null") for r in sim.requests(kind="http", path="/api/orders/single")]


def dx_orders(sim: DxSim, account="10001"):
    return sim.state()["world"]["orders"][account]


def ib_booked(sim: IbSim):
    return [o for o in sim.ctl("orders")["orders"] if o["order_id"] >= 1000]


def run_and_signal(target, args, signal_number, order_went_out) -> Run:
    """Runs the binary against `target`; once `order_went_out()` says the platform has the
    order, sends `signal_number` to the program and collects how it ended."""
    with tempfile.TemporaryDirectory(prefix="tollvane-e2e-signal-", ignore_cleanup_errors=True) as directory:
        if isinstance(target, DxSim):
            config = dxsim_harness.write_config(directory, target.url)
        else:
            config = ibsim_harness.write_config(directory, target.address, None, False, client_id=300 + signal_number)
        # unshare execs the binary: the child's pid is the program's.
        command = cli_command(config, *args)
        with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=base_env(home=directory)) as proc:
            deadline = time.monotonic() + 60
            while not order_went_out() and time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.05)
            if proc.poll() is None:
                time.sleep(0.3)  # into the wait for the platform's word
                proc.send_signal(signal_number)
            out, err = proc.communicate(timeout=60)
            return Run(command, proc.returncode, out, err)


class DxRejectionsOfOtherOrders(unittest.TestCase):
    """The platform pushes the trade log of every order of the account: a rejection of another
    AAPL order (another session's, say) arrives before our own order's record."""

    @classmethod
    def setUpClass(cls):
        cls.sims = {"working": DxSim(faults=["foreign-rejection"]), "json": DxSim(faults=["foreign-rejection"]),
                    "rejected": DxSim(faults=["foreign-rejection"])}
        jobs = {
            "working": lambda: run(cls.sims["working"], ["sell", "AAPL", "2", "--limit", "999", "--yes"]),
            "json": lambda: run(cls.sims["json"], ["--json", "sell", "AAPL", "2", "--limit", "999", "--yes"]),
            "rejected": lambda: run(cls.sims["rejected"], ["buy", "RJCT", "1", "--yes"]),
        }
        cls.runs = dict(zip(jobs, run_parallel(list(jobs.values()), workers=len(jobs))))

    @classmethod
    def tearDownClass(cls):
        for sim in cls.sims.values():
            sim.stop()

    def test_a_working_order_is_not_reported_rejected(self):
        for name in ("working", "json"):
            result = self.runs[name]
            self.assertEqual(result.returncode, 0, result.describe())
            self.assertNotIn("REJECTED", result.stdout, result.describe())
            self.assertIn("a rejection for another AAPL order arrived (SIM424242: other order rejected)",
                          result.stderr, result.describe())
            bodies = dx_order_bodies(self.sims[name])
            self.assertEqual(len(bodies), 1, bodies)
            ours = [o for o in dx_orders(self.sims[name]) if o.get("clientOrderId") == bodies[0]["requestId"]]
            self.assertEqual([o["status"] for o in ours], ["WORKING"])
        self.assertRegex(self.runs["working"].stdout, r"^order \S+ WORKING: SELL 2 AAPL\n$")
        self.assertEqual(json.loads(self.runs["json"].stdout)["status"], "WORKING")

    def test_our_own_rejection_still_carries_our_reason(self):
        result = self.runs["rejected"]
        self.assertEqual(result.returncode, 1, result.describe())
        self.assertIn("REJECTED: Not enough buying power", result.stdout)
        self.assertNotIn("other order rejected", result.stdout)
        self.assertEqual(len(dx_order_bodies(self.sims["rejected"])), 1)


class IbWarningsLeaveOrdersLive(unittest.TestCase):
    """ERR_MSG codes that warn (404: a short sale held for a locate; 399: the order waits for the
    open) come for the order's id, and the order is live."""

    @classmethod
    def setUpClass(cls):
        cls.sims = {"held": IbSim(), "closed": IbSim(faults=["outside-hours"]),
                    "rejected": IbSim(faults=["reject-orders"])}
        jobs = {
            "held": lambda: run(cls.sims["held"], ["sell", "NVDA", "5", "--limit", "130", "--yes"]),
            # A market order waits for its fill until --wait ends; outside hours it stays working.
            "closed": lambda: run(cls.sims["closed"], ["--json", "buy", "AAPL", "1", "--yes", "--wait", "2"]),
            "rejected": lambda: run(cls.sims["rejected"], ["buy", "AAPL", "1", "--yes"]),
        }
        cls.runs = dict(zip(jobs, run_parallel(list(jobs.values()), workers=len(jobs))))

    @classmethod
    def tearDownClass(cls):
        for sim in cls.sims.values():
            sim.stop()

    def test_a_held_short_sale_is_working_with_its_warning_shown(self):
        result = self.runs["held"]
        self.assertEqual(result.returncode, 0, result.describe())
        self.assertRegex(result.stdout, r"^order \d+ WORKING: SELL 5 NVDA\n$", result.describe())
        self.assertIn("Order held while securities are located. (warning 404)", result.stderr)
        booked = ib_booked(self.sims["held"])
        self.assertEqual([(o["action"], o["status"]) for o in booked], [("SELL", "Submitted")], booked)

    def test_an_order_waiting_for_the_open_is_working(self):
        result = self.runs["closed"]
        self.assertEqual(result.returncode, 0, result.describe())
        self.assertEqual(json.loads(result.stdout)["status"], "WORKING", result.describe())
        self.assertRegex(result.stderr, r"(?m)^order \d+ WORKING: BUY 1 AAPL$")  # no fill to name
        self.assertIn("will not be placed at the exchange until", result.stderr)
        self.assertIn("(warning 399)", result.stderr)
        self.assertEqual([o["status"] for o in ib_booked(self.sims["closed"])], ["Submitted"])

    def test_a_refusal_code_is_still_a_rejection(self):
        result = self.runs["rejected"]
        self.assertEqual(result.returncode, 1, result.describe())
        self.assertIn("Broker check:  accepted", result.stderr)
        self.assertRegex(result.stdout,
                         r"^order \d+ REJECTED: Order rejected - reason:Order size exceeds the exchange's limit\. "
                         r"\(error 201\)\n$")
        self.assertEqual([o["status"] for o in ib_booked(self.sims["rejected"])], ["Inactive"])


class SignalsAfterSending(unittest.TestCase):
    """SIGINT, SIGTERM and SIGHUP while waiting for the platform's word: the program says the
    order was sent and may be live, and ends with 128 + the signal's number."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def check(self, result: Run, signal_number: int):
        self.assertEqual(result.returncode, 128 + signal_number, result.describe())
        self.assertIn("Stopped waiting: order", result.stderr, result.describe())
        self.assertIn(MAY_BE_LIVE, result.stderr, result.describe())

    def check_backend(self, make_sim, booked):
        sims = {s: make_sim() for s in self.SIGNALS}
        try:
            jobs = [lambda s=s: run_and_signal(sims[s], ["buy", "AAPL", "1", "--limit", "1", "--yes", "--wait", "60"],
                                               s, lambda: bool(booked(sims[s])))
                    for s in self.SIGNALS]
            for s, result in zip(self.SIGNALS, run_parallel(jobs, workers=len(jobs))):
                with self.subTest(signal=s.name):
                    self.check(result, s)
                    self.assertEqual(len(booked(sims[s])), 1)
        finally:
            for sim in sims.values():
                sim.stop()

    def test_dxtrade(self):
        self.check_backend(lambda: DxSim(faults=["quiet-orders"]), dx_order_bodies)

    def test_ibkr(self):
        self.check_backend(lambda: IbSim(faults=["quiet-orders"]), ib_booked)


class OtherClientsOrders(unittest.TestCase):
    """Only the API client that placed an order may cancel it by its id: another client's
    order is named as such and never sent a cancel the gateway would refuse."""

    def test_another_clients_order_is_not_sent_a_cancel(self):
        with IbSim() as one, IbSim() as other_all, IbSim() as owner:
            runs = run_parallel([
                lambda: run(one, ["cancel", "12", "--yes"], client_id=2002),
                lambda: run(other_all, ["--json", "cancel", "--all", "--yes"], client_id=2002),
                lambda: run(owner, ["cancel", "12", "--yes"], client_id=2001),
            ], workers=3)
            refused, refused_all, done = runs
            for result in (refused, refused_all):
                self.assertEqual(result.returncode, 1, result.describe())
                self.assertIn("was placed by client 2001: only that client can cancel it "
                              "(this connection is client 2002); nothing was sent for it.", result.stderr)
            self.assertEqual(one.records("CANCEL_ORDER"), [])
            # The rest of the account's orders are cancelled one by one (the global cancel would
            # reach order 12 too); order 12 keeps working.
            self.assertEqual(other_all.records("REQ_GLOBAL_CANCEL"), [])
            self.assertEqual(sorted(int(r["fields"][1]) for r in other_all.records("CANCEL_ORDER")), [11])
            statuses = {o["order_id"]: o["status"] for o in other_all.ctl("orders")["orders"]}
            self.assertEqual(statuses[11], "Cancelled")
            self.assertNotEqual(statuses[12], "Cancelled")
            self.assertEqual([r["error"] for r in json.loads(refused_all.stdout) if r["orderId"] == "12"],
                             ["was placed by client 2001: only that client can cancel it "
                              "(this connection is client 2002)"])
            self.assertEqual(done.returncode, 0, done.describe())
            self.assertEqual([int(r["fields"][1]) for r in owner.records("CANCEL_ORDER")], [12])


class NoTerminalNoYes(unittest.TestCase):
    """Without a terminal nobody can confirm: the order commands refuse before connecting."""

    def test_refused_before_any_connection(self):
        with DxSim() as dx, IbSim() as ib:
            cases = [(target, args) for target in (dx, ib)
                     for args in (["buy", "AAPL", "7"], ["sell", "AAPL", "1", "--limit", "900"],
                                  ["cancel", "--all"], ["close", "AAPL"])]
            results = run_parallel([lambda t=t, a=a: run(t, a) for t, a in cases], workers=len(cases))
            for (target, args), result in zip(cases, results):
                with self.subTest(broker=type(target).__name__, args=args):
                    self.assertEqual(result.returncode, 2, result.describe())
                    self.assertIn("pass --yes to send", result.stderr)
                    self.assertNotIn("Connecting to", result.stderr)
            self.assertEqual(dx.requests(), [])
            self.assertEqual(ib.records("START_API"), [])


if __name__ == "__main__":
    unittest.main()
