"""Shared pieces of the trading end-to-end tests: runs of tollvane-cli on either simulator with
standard input from a pipe, from nothing, or from a pseudo-terminal with a typed answer.

Environment (set by ctest): TOLLVANE_CLI, the built binary; TOLLVANE_SOURCE_DIR, the source tree.
"""

import itertools
import subprocess
import tempfile
import unittest
from typing import Callable, Dict, Optional, Sequence

import support_path  # noqa: F401  (tests/support on the module path)
import dxsim_harness
import ibsim_harness
from cli_run import Run, base_env, cli_command, run as run_command, run_parallel, run_with_typed_answer

# Runs against one IB gateway at the same time need client ids of their own.
_client_ids = itertools.count(101)


def run(target, args: Sequence[str], account_id: Optional[str] = None, allow_live: bool = False,
        answer: Optional[str] = None, client_id: Optional[int] = None) -> Run:
    """Runs the binary once against `target` (a DxSim or an IbSim). Standard input is
    /dev/null, or with `answer` a pseudo-terminal on which that text is already typed. On IB
    each run has a client id of its own unless `client_id` names one (the gateway lets only
    the client that placed an order cancel it)."""
    with tempfile.TemporaryDirectory(prefix="tollvane-e2e-trade-", ignore_cleanup_errors=True) as directory:
        if isinstance(target, dxsim_harness.DxSim):
            config = dxsim_harness.write_config(directory, target.url, account_id=account_id, allow_live=allow_live)
            extra = target.env()
        else:
            config = ibsim_harness.write_config(directory, target.address, account_id, allow_live,
                                                client_id=client_id or next(_client_ids))
            extra = {}
        command = cli_command(config, *args)
        env = base_env(extra, home=directory)
        if answer is None:
            return run_command(command, env, stdin=subprocess.DEVNULL)
        return run_with_typed_answer(command, env, answer)


def run_all(jobs: Dict[str, Callable[[], object]]) -> Dict[str, object]:
    """Runs the named jobs at the same time; their results by name."""
    names = list(jobs)
    return dict(zip(names, run_parallel([jobs[n] for n in names], workers=len(names))))


def listing_jobs(target) -> Dict[str, Callable[[], Run]]:
    """The read-only commands a trading case runs after its orders, to see what the broker keeps."""
    return {
        "orders_ids": lambda: run(target, ["orders", "--ids"]),
        "json_orders": lambda: run(target, ["--json", "orders"]),
        "json_status": lambda: run(target, ["--json", "status"]),
        "json_positions": lambda: run(target, ["--json", "positions"]),
        "json_accounts": lambda: run(target, ["--json", "accounts"]),
    }


class TradingCase(unittest.TestCase):
    """A class of trading cases: its setUpClass fills `sims` (name -> simulator) and `runs`
    (case name -> Run); the simulators stop with the class."""

    sims: Dict[str, object] = {}
    runs: Dict[str, Run] = {}

    @classmethod
    def tearDownClass(cls):
        for sim in cls.sims.values():
            sim.stop()

    def result(self, name: str, status: int) -> Run:
        result = self.runs[name]
        self.assertEqual(result.returncode, status, result.describe())
        return result

    def ok(self, name: str) -> Run:
        return self.result(name, 0)
