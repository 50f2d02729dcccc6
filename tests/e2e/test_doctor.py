"""tollvane-cli doctor against both simulators: green when everything answers, and red with
the failing step named for a closed port, a refused login, an untrusted TLS certificate, a
TLS library that cannot be loaded and a gateway that speaks a server version below 187. All
runs start at once in setUpModule."""

import json
import os
import re
import subprocess
import tempfile
import unittest

import support_path  # noqa: F401  (tests/support on the module path)
from cli_run import base_env, cli_command, run as run_command
from closed_port import closed_port
from dxsim_harness import LOGIN, PASSWORD, DxSim, run_cli, run_parallel
import ibsim_harness
from ibsim_harness import IbSim

STEP = re.compile(r"^([✓✗]) ([^:]+?)(?:: (.*))?$")

sims = []
runs = {}
scratch = tempfile.TemporaryDirectory(prefix="tollvane-e2e-doctor-")


def unloadable_openssl_directory():
    """A directory whose libssl.so.3 is an empty shared library: the loader opens it (found
    first through LD_LIBRARY_PATH) and finds none of OpenSSL's functions in it."""
    directory = os.path.join(scratch.name, "no-openssl")
    os.makedirs(directory, exist_ok=True)
    subprocess.run(["cc", "-shared", "-o", os.path.join(directory, "libssl.so.3"), "-x", "c", "/dev/null"],
                   check=True)
    return directory


def run_missing_config():
    return run_command(cli_command("/nonexistent/config.toml", "doctor"), base_env(home="/nonexistent"), timeout=60)


def setUpModule():
    plain, tls, refusing = DxSim(), DxSim(tls=True), DxSim(faults=["login-401"])
    ib, old_ib = IbSim(), IbSim(faults=["bad-version=186"])
    sims.extend([plain, tls, refusing, ib, old_ib])
    port = closed_port()
    no_openssl = {"LD_LIBRARY_PATH": unloadable_openssl_directory()}
    jobs = {
        "dx": lambda: run_cli(plain, "doctor"),
        "dx_json": lambda: run_cli(plain, "--json", "doctor"),
        "dx_tls": lambda: run_cli(tls, "doctor"),
        # The same TLS platform without its test CA among the trusted roots.
        "dx_untrusted": lambda: run_cli(None, "doctor", base_url=tls.url),
        "dx_no_openssl": lambda: run_cli(tls, "doctor", env=no_openssl),
        "dx_closed": lambda: run_cli(None, "doctor", base_url=f"http://127.0.0.1:{port}"),
        "dx_refused": lambda: run_cli(refusing, "doctor"),
        "dx_refused_json": lambda: run_cli(refusing, "--json", "doctor"),
        "missing_config": lambda: run_missing_config(),
        "ib": lambda: ibsim_harness.run_cli(ib.address, "doctor", client_id=4001),
        "ib_json": lambda: ibsim_harness.run_cli(ib.address, "--json", "doctor", client_id=4002),
        "ib_old": lambda: ibsim_harness.run_cli(old_ib.address, "doctor", client_id=4003),
        "ib_live": lambda: ibsim_harness.run_cli(ib.address, "doctor", account_id="U7654321", client_id=4004),
    }
    runs.update(zip(jobs.keys(), run_parallel(list(jobs.values()), workers=len(jobs))))


def tearDownModule():
    for sim in sims:
        sim.stop()
    scratch.cleanup()


def steps_of(run):
    """(mark, name, detail) of every step line, in order."""
    return [STEP.match(line).groups() for line in run.stdout.splitlines() if STEP.match(line)]


class Doctor(unittest.TestCase):
    def assert_green(self, run, names):
        self.assertEqual(run.returncode, 0, run.describe())
        steps = steps_of(run)
        self.assertEqual([name for _, name, _ in steps], names, run.stdout)
        self.assertTrue(all(mark == "✓" for mark, _, _ in steps), run.stdout)
        self.assertTrue(run.stdout.endswith("All checks passed.\n"), run.stdout)

    def assert_red_at(self, run, failing):
        self.assertEqual(run.returncode, 1, run.describe())
        steps = steps_of(run)
        self.assertEqual(steps[-1][:2], ("✗", failing), run.stdout)
        self.assertTrue(all(mark == "✓" for mark, _, _ in steps[:-1]), run.stdout)
        self.assertIn("  fix: ", run.stdout)
        self.assertTrue(run.stdout.endswith("Some checks failed.\n"), run.stdout)

    DX_STEPS = ["config file found and valid", "credentials present", "broker address resolves", "TCP connects",
                "TLS verifies", "login page answers with a CSRF token", "login succeeds", "push channel upgrades"]
    IB_STEPS = ["config file found and valid", "credentials present", "broker address resolves", "TCP connects",
                "gateway handshake (server version 187..200)", "managed accounts arrive",
                "account is available and paper or allowed"]

    def test_dxtrade_green(self):
        self.assert_green(runs["dx"], self.DX_STEPS)

    def test_plain_credentials_in_a_readable_file_are_warned_about(self):
        self.assertIn("  ! the file holds a plain login name or password and other users can read it",
                      runs["dx"].stdout)

    def test_dxtrade_tls_reports_the_certificate_expiry(self):
        run = runs["dx_tls"]
        self.assert_green(run, self.DX_STEPS)
        self.assertRegex(run.stdout, r"(?m)^✓ TLS verifies: TLSv1\.[23], certificate valid for \d+ more days$")

    def test_untrusted_certificate(self):
        self.assert_red_at(runs["dx_untrusted"], "TLS verifies")

    def test_tls_library_that_cannot_be_loaded(self):
        run = runs["dx_no_openssl"]
        self.assert_red_at(run, "TLS verifies")
        self.assertEqual(steps_of(run)[-1][2], "libssl.so.3 has no function TLS_client_method", run.stdout)
        self.assertIn("fix: the TLS library could not start", run.stdout)

    def test_closed_port(self):
        self.assert_red_at(runs["dx_closed"], "TCP connects")

    def test_refused_login(self):
        run = runs["dx_refused"]
        self.assert_red_at(run, "login succeeds")
        self.assertIn("401", steps_of(run)[-1][2])

    def test_missing_config(self):
        self.assert_red_at(runs["missing_config"], "config file found and valid")

    def test_ib_green(self):
        self.assert_green(runs["ib"], self.IB_STEPS)
        self.assertIn("server version 200", runs["ib"].stdout)

    def test_gateway_below_187(self):
        run = runs["ib_old"]
        self.assert_red_at(run, "gateway handshake (server version 187..200)")
        self.assertIn("186", run.stdout)

    def test_live_account_without_permission(self):
        self.assert_red_at(runs["ib_live"], "account is available and paper or allowed")

    def test_json(self):
        for name, ok in (("dx_json", True), ("dx_refused_json", False), ("ib_json", True)):
            report = json.loads(runs[name].stdout)
            self.assertEqual(report["ok"], ok, name)
            self.assertEqual(runs[name].returncode, 0 if ok else 1)
            self.assertTrue(all({"step", "ok", "detail", "fix", "warning"} <= set(s) for s in report["steps"]))
        failed = [s for s in json.loads(runs["dx_refused_json"].stdout)["steps"] if not s["ok"]]
        self.assertEqual([s["step"] for s in failed], ["login succeeds"])
        self.assertTrue(failed[0]["fix"])

    def test_no_secret_in_any_output(self):
        for name, run in runs.items():
            for secret in (LOGIN, PASSWORD):
                self.assertNotIn(secret, run.stdout + run.stderr, name)


if __name__ == "__main__":
    unittest.main()
