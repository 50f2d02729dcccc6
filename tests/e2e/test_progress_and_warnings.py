"""What a run writes on standard error besides its errors, on both simulators:

- progress lines (connecting, the IB threads ending, an account switch) by default, none with
  -q/--quiet, while warnings and errors stay;
- an order rejection that the platform replays in the initial snapshot (it happened before
  this run) only in the debug output, never as a progress line;
- configuration keys and sections the program does not know: named once each with the
  nearest known name, the run going on; `doctor` fails its configuration step for them and
  still checks the rest.
"""

import os
import tempfile
import unittest

import ibsim_harness
from dxsim_harness import DxSim, base_env, cli_command, run, run_cli, run_parallel, write_config
from ibsim_harness import IbSim

# Lines the simulator's default scenario would otherwise bring (a rejected order in its trade log).
REPLAYED_REJECTION = "[ws] ORDER REJECTED: symbol=RJCT reason=Not enough buying power"

sims = {}
runs = {}


def run_with_config_text(sim, extra_text, *args):
    """A run whose configuration is the usual one for `sim` followed by `extra_text`."""
    with tempfile.TemporaryDirectory(prefix="tollvane-e2e-keys-", ignore_cleanup_errors=True) as directory:
        config = write_config(directory, sim.url)
        with open(config, "a", encoding="utf-8") as f:
            f.write(extra_text)
        with open(config, encoding="utf-8") as f:
            text = f.read()
        result = run(cli_command(config, *args), base_env(sim.env(), home=directory))
        result.config_path, result.config_text = config, text
        return result


# Appended after the [account] table the harness writes: one key misspelt in a known
# section, one unknown section; the line numbers are found in the file itself.
UNKNOWN_KEYS = '\n[tui]\nrefesh_ms = 5\n[acount]\nid = "10002"\n'


def setUpModule():
    dx, ib = DxSim(), IbSim()
    sims.update(dx=dx, ib=ib)
    jobs = {
        "dx": lambda: run_cli(dx, "status"),
        "dx_quiet": lambda: run_cli(dx, "-q", "status"),
        "dx_quiet_switch": lambda: run_cli(dx, "--quiet", "status", account_id="10002"),
        "dx_quiet_unknown_account": lambda: run_cli(dx, "-q", "status", account_id="nope"),
        "dx_debug": lambda: run_cli(dx, "status", env={"TOLLVANE_DEBUG": "1"}),
        "ib": lambda: ibsim_harness.run_cli(ib.address, "status", client_id=5101),
        "ib_quiet": lambda: ibsim_harness.run_cli(ib.address, "-q", "status", client_id=5102),
        "unknown_keys": lambda: run_with_config_text(dx, UNKNOWN_KEYS, "-q", "status"),
        "unknown_keys_doctor": lambda: run_with_config_text(dx, UNKNOWN_KEYS, "doctor"),
    }
    runs.update(zip(jobs.keys(), run_parallel(list(jobs.values()))))


def tearDownModule():
    for sim in sims.values():
        sim.stop()


def line_of(run, start):
    """The number of the configuration's line that starts with `start`."""
    return next(number for number, line in enumerate(run.config_text.splitlines(), 1) if line.startswith(start))


class QuietMode(unittest.TestCase):
    def test_default_run_shows_progress(self):
        run = runs["dx"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn(f"Connecting to {sims['dx'].url}...", run.stderr_lines())
        ib = runs["ib"]
        self.assertEqual(ib.returncode, 0, ib.describe())
        self.assertIn("[ibkr] connected successfully (server_version=200)", ib.stderr_lines())

    def test_quiet_run_writes_nothing_on_stderr_and_the_same_report(self):
        for loud, quiet in (("dx", "dx_quiet"), ("ib", "ib_quiet")):
            with self.subTest(quiet):
                run = runs[quiet]
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(run.stderr, "")
                self.assertEqual(run.stdout, runs[loud].stdout)

    def test_quiet_account_switch_is_silent(self):
        run = runs["dx_quiet_switch"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.stderr, "")
        self.assertIn("10002", run.stdout)

    def test_quiet_keeps_warnings(self):
        run = runs["dx_quiet_unknown_account"]
        self.assertEqual(run.returncode, 0, run.describe())
        # The platform's refusal of the switch and what the run does instead; no progress line.
        self.assertEqual(run.stderr_lines()[-1], "[connect] configured account nope is not among this login's "
                                                 "accounts (10001, 10002, 20001); showing 10001")
        self.assertTrue(run.stderr_lines()[0].startswith("[auth] switch_account got 400 for account nope: "),
                        run.stderr)
        self.assertEqual(len(run.stderr_lines()), 2, run.stderr)


class ReplayedRejection(unittest.TestCase):
    def test_a_rejection_from_before_this_run_is_not_news(self):
        run = runs["dx"]
        self.assertNotIn("ORDER REJECTED", run.stderr)

    def test_it_stays_in_the_debug_output(self):
        run = runs["dx_debug"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn(REPLAYED_REJECTION, run.stderr_lines())


class UnknownConfigurationKeys(unittest.TestCase):
    def test_each_is_named_once_and_the_run_goes_on(self):
        run = runs["unknown_keys"]
        self.assertEqual(run.returncode, 0, run.describe())
        path = run.config_path
        self.assertEqual(run.stderr_lines(), [
            f"[config] WARNING: {path}: unknown key `refesh_ms` in [tui] at line {line_of(run, 'refesh_ms')}; "
            "did you mean `refresh_ms`?",
            f"[config] WARNING: {path}: unknown section [acount] at line {line_of(run, '[acount]')}; "
            "did you mean [account]?",
        ])
        # The misspelt section's account was not chosen: the run shows the default one.
        self.assertNotIn("10002", run.stdout)
        self.assertIn("=== Account Status ===", run.stdout)

    def test_doctor_fails_the_configuration_step_and_checks_the_rest(self):
        run = runs["unknown_keys_doctor"]
        self.assertEqual(run.returncode, 1, run.describe())
        lines = run.stdout.splitlines()
        self.assertTrue(lines[0].startswith(f"✗ config file found and valid: {run.config_path}: unknown key "
                                            "`refesh_ms` in [tui] at line "), lines[0])
        self.assertIn("unknown section [acount]", lines[0])
        self.assertEqual(lines[1], "  fix: correct or remove the keys named above (they are ignored)")
        self.assertIn("✓ push channel upgrades: ", run.stdout)
        self.assertTrue(run.stdout.endswith("Some checks failed.\n"), run.stdout)


if __name__ == "__main__":
    unittest.main()
