"""tollvane-cli against a TWS API server that misbehaves (tests/support/hostile_gateway.py).

Every snapshot step after the start of the API has a 20 s limit and the position rows of one
snapshot a cap: a gateway that goes silent, stops mid-message or floods rows ends the run with
an error naming the step, exit status 1, within its bound. The cases run at the same time, so
the file takes about one limit.
"""

import re
import time
import unittest
from dataclasses import dataclass
from typing import Dict

from support_path import SUPPORT_DIR
from dxsim_harness import run_parallel
from ibsim_harness import run_cli
from server_process import ServerProcess

HOSTILE = SUPPORT_DIR / "hostile_gateway.py"
STEP_LIMIT_S = 20
# The binary runs under the sanitizers on a shared machine: leave room above the limit.
SLACK_S = 25
RAW_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


@dataclass
class Case:
    mode: str
    error: str  # a regular expression for the last line of standard error


NO_MANAGED_ACCOUNTS = (r"Connection failed: config error: Failed to get managed accounts: no reply to the managed "
                       rf"accounts request within {STEP_LIMIT_S} s")

CASES: Dict[str, Case] = {
    "silent-after-next-valid-id": Case("silent-after-next-valid-id", NO_MANAGED_ACCOUNTS),
    "silent-after-positions": Case(
        "silent-after-positions",
        rf"Connection failed: config error: no reply to the positions request within {STEP_LIMIT_S} s"),
    "frame-shorter-than-announced": Case("short-frame", NO_MANAGED_ACCOUNTS),
    "message-without-final-nul": Case("no-final-nul", NO_MANAGED_ACCOUNTS),
    # The row cap or the time limit, whichever the client reaches first on this machine.
    "position-flood": Case(
        "position-flood",
        r"Connection failed: config error: the reply to the positions request (went past 100000 rows without "
        rf"its end|did not end within {STEP_LIMIT_S} s \(\d+ messages arrived\))"),
}


def timed_run(address: str):
    started = time.monotonic()
    run = run_cli(address, "status")
    return run, time.monotonic() - started


gateways: Dict[str, ServerProcess] = {}
results: Dict[str, tuple] = {}


def setUpModule():
    for name, case in CASES.items():
        gateways[name] = ServerProcess(HOSTILE, ["--mode", case.mode], name=f"the hostile gateway ({case.mode})")
    outcomes = run_parallel([lambda a=g.addresses[0]: timed_run(a) for g in gateways.values()], workers=len(CASES))
    results.update(zip(CASES.keys(), outcomes))


def tearDownModule():
    for gateway in gateways.values():
        gateway.stop()


class HostileGatewayTest(unittest.TestCase):
    def test_each_case_ends_within_its_bound_with_the_named_error(self):
        for name, case in CASES.items():
            with self.subTest(name):
                run, elapsed = results[name]
                self.assertEqual(run.returncode, 1, run.describe())
                self.assertEqual(run.stdout, "")
                self.assertRegex(run.stderr_lines()[-1], f"^{case.error}$")
                self.assertLess(elapsed, STEP_LIMIT_S + SLACK_S, run.describe())
                for stream in (run.stdout, run.stderr):
                    self.assertIsNone(RAW_CONTROL.search(stream), run.describe())

    def test_the_message_without_its_terminator_is_reported_as_skipped(self):
        run, _ = results["message-without-final-nul"]
        self.assertIn("[tws] skipped a message from the gateway: message does not end with a field terminator",
                      run.stderr)


if __name__ == "__main__":
    unittest.main()
