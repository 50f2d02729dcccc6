"""tollvane-cli doctor against both simulators: green when everything answers, and red with
the failing step named for a closed port, a refused login, an untrusted TLS certificate, a
TLS library that cannot be loaded, a gateway that speaks a server version below 187, rejects
the client id or resets the connection, a gateway that goes silent or stops inside a message
(tests/support/hostile_gateway.py), and a push channel that upgrades but never brings the
account list (tests/support/hostile_push.py, the simulator's `silent` fault). All runs start
at once in setUpModule."""

import json
import os
import re
import subprocess
import tempfile
import time
import unittest

import support_path  # noqa: F401  (tests/support on the module path)
from cli_run import base_env, cli_command, run as run_command
from closed_port import closed_port
from server_process import ServerProcess
from support_path import SUPPORT_DIR
from dxsim_harness import LOGIN, PASSWORD, DxSim, run_cli, run_parallel
import ibsim_harness
from ibsim_harness import IbSim

STEP = re.compile(r"^([✓✗]) ([^:]+?)(?:: (.*))?$")

sims = []
sims_by_name = {}
peers = {}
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


def watch_doctor(gateway):
    """doctor against a gateway that goes silent after the start of the API, stopping that
    gateway as soon as the handshake's line shows: when the steps show as they are checked,
    the managed-accounts step is still waiting then and ends on the closed connection, not on
    its bound. Returns all that doctor wrote."""
    with tempfile.TemporaryDirectory(prefix="tollvane-e2e-doctor-watch-") as directory:
        config = ibsim_harness.write_config(directory, gateway.addresses[0], client_id=4008)
        with subprocess.Popen(cli_command(config, "doctor"), env=base_env(home=directory), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True) as proc:
            lines = []
            for line in proc.stdout:
                lines.append(line)
                if line.startswith("✓ gateway handshake"):
                    gateway.stop()
            proc.wait(timeout=120)
        return "".join(lines)


def run_missing_config():
    return run_command(cli_command("/nonexistent/config.toml", "doctor"), base_env(home="/nonexistent"), timeout=60)


# Peers that misbehave after a good start: (script, mode) by case name.
HOSTILE_GATEWAYS = {"ib_silent": "silent-after-next-valid-id", "ib_short_frame": "short-frame",
                    "ib_silent_watched": "silent-after-next-valid-id"}
# The message ids each gateway read (the silent one stops reading after START_API).
RECEIVED = {"ib_silent": ["71"], "ib_short_frame": ["71", "17"]}
HOSTILE_PUSH = {"dx_push_silent": "silent", "dx_push_trickle": "trickle", "dx_push_garbage": "garbage-frames",
                "dx_push_ping_flood": "ping-flood"}
# The managed-accounts step's bound, and the push channel's window for the account list.
STEP_LIMIT_S = 20
WINDOW_S = 12
# The client ids the gateway cases configure; the check connects with the configured one.
CLIENT_ID_IN_USE = 4005
CLIENT_ID_HELD = 4009


def setUpModule():
    plain, tls, refusing = DxSim(), DxSim(tls=True), DxSim(faults=["login-401"])
    silent_push = DxSim(faults=["silent"])
    ib, old_ib = IbSim(), IbSim(faults=["bad-version=186"])
    id_in_use, resetting = IbSim(faults=["duplicate-client-id"]), IbSim(faults=["refuse=reset"])
    sims.extend([plain, tls, refusing, silent_push, ib, old_ib, id_in_use, resetting])
    sims_by_name.update({"dx_push_sim_silent": silent_push, "ib_client_id_in_use": id_in_use, "ib_reset": resetting})
    for name, mode in HOSTILE_GATEWAYS.items():
        peers[name] = ServerProcess(SUPPORT_DIR / "hostile_gateway.py", ["--mode", mode], name=f"gateway {mode}")
    for name, mode in HOSTILE_PUSH.items():
        peers[name] = ServerProcess(SUPPORT_DIR / "hostile_push.py", ["--mode", mode], name=f"platform {mode}")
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
        "ib_client_id_in_use": lambda: ibsim_harness.run_cli(id_in_use.address, "doctor", client_id=CLIENT_ID_IN_USE),
        "ib_reset": lambda: ibsim_harness.run_cli(resetting.address, "doctor", client_id=4006),
        "dx_push_sim_silent": lambda: run_cli(silent_push, "doctor"),
        "ib_client_id_held": lambda: doctor_while_another_program_holds_the_id(ib),
    }
    for name in ("ib_silent", "ib_short_frame"):
        jobs[name] = lambda a=peers[name].addresses[0]: ibsim_harness.run_cli(a, "doctor", client_id=4007)
    jobs["ib_silent_watched"] = lambda: watch_doctor(peers["ib_silent_watched"])
    for name in HOSTILE_PUSH:
        jobs[name] = lambda u=peers[name].addresses[0]: run_cli(None, "doctor", base_url=u)
    runs.update(zip(jobs.keys(), run_parallel(list(jobs.values()), workers=len(jobs))))


def doctor_while_another_program_holds_the_id(sim):
    """doctor with the client id that a running `quotes` (like a running watch) holds."""
    with tempfile.TemporaryDirectory(prefix="tollvane-e2e-ib-", ignore_cleanup_errors=True) as directory:
        config = ibsim_harness.write_config(directory, sim.address, client_id=CLIENT_ID_HELD)
        holder = subprocess.Popen(cli_command(config, "quotes", "AAPL"), env=base_env(home=directory),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while (not any(r["client_id"] == CLIENT_ID_HELD for r in sim.records("START_API"))
                   and time.monotonic() < deadline):
                time.sleep(0.1)
            return ibsim_harness.run_cli(sim.address, "doctor", client_id=CLIENT_ID_HELD)
        finally:
            holder.terminate()
            holder.wait(timeout=30)


def tearDownModule():
    for sim in sims:
        sim.stop()
    for peer in peers.values():
        peer.stop()
    scratch.cleanup()


def step_lines(text):
    """(mark, name, detail) of every step line of `text`, in order."""
    return [STEP.match(line).groups() for line in text.splitlines() if STEP.match(line)]


def steps_of(run):
    return step_lines(run.stdout)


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

    def test_gateway_silent_or_cut_inside_a_message_fails_the_accounts_step_by_its_bound(self):
        for name in ("ib_silent", "ib_short_frame"):
            with self.subTest(name):
                run = runs[name]
                self.assert_red_at(run, "managed accounts arrive")
                self.assertEqual(steps_of(run)[-1][2],
                                 f"config error: no reply to the managed accounts request within {STEP_LIMIT_S} s",
                                 run.stdout)
                self.assertIn("  fix: the gateway stopped answering after the start of the API", run.stdout)
                # START_API, then (where the peer still reads) REQ_MANAGED_ACCTS, and nothing after.
                self.assertEqual(re.findall(r"(?m)^received (\d+)$", peers[name].log()), RECEIVED[name])

    def test_each_step_shows_before_the_next_one_waits_out_its_bound(self):
        out = runs["ib_silent_watched"]
        accounts = [detail for mark, name, detail in step_lines(out) if name == "managed accounts arrive"]
        self.assertEqual(len(accounts), 1, out)
        self.assertIn("closed the connection", accounts[0], out)
        self.assertNotIn(f"within {STEP_LIMIT_S} s", accounts[0], out)

    def test_client_id_in_use_names_the_id_not_an_update(self):
        run = runs["ib_client_id_in_use"]
        self.assert_red_at(run, "gateway handshake (server version 187..200)")
        doctor_id = CLIENT_ID_IN_USE
        self.assertIn("TWS error 326", steps_of(run)[-1][2])
        fix = [line for line in run.stdout.splitlines() if line.startswith("  fix: ")]
        self.assertEqual(len(fix), 1, run.stdout)
        self.assertIn(f"client id {doctor_id} is in use by another API connection", fix[0])
        self.assertNotIn("update", fix[0])
        starts = sims_by_name["ib_client_id_in_use"].records("START_API")
        self.assertEqual([r["client_id"] for r in starts], [doctor_id])

    def test_client_id_held_by_another_program_fails_the_gateway_step(self):
        # Every command would get error 326 with this id: the check must not pass.
        run = runs["ib_client_id_held"]
        self.assert_red_at(run, "gateway handshake (server version 187..200)")
        self.assertIn("TWS error 326", steps_of(run)[-1][2])
        fix = [line for line in run.stdout.splitlines() if line.startswith("  fix: ")]
        self.assertEqual(len(fix), 1, run.stdout)
        self.assertIn(f"client id {CLIENT_ID_HELD} is in use by another API connection", fix[0])
        self.assertIn("another program (or a running `tollvane-cli watch`) holds it", fix[0])
        self.assertIn("set `client_id` in [broker]", fix[0])
        self.assertNotIn("All checks passed", run.stdout)

    def test_reset_connection_names_the_reset_not_an_update(self):
        run = runs["ib_reset"]
        # The reset may reach the TCP step already, or come during the handshake.
        failing = steps_of(run)[-1][1]
        self.assertIn(failing, ("TCP connects", "gateway handshake (server version 187..200)"), run.stdout)
        self.assert_red_at(run, failing)
        self.assertIn("  fix: the gateway reset the connection: ", run.stdout)
        self.assertNotIn("update TWS", run.stdout)
        self.assertEqual(sims_by_name["ib_reset"].records(), [])  # reset before any message

    def test_push_channel_without_an_account_list_fails_the_push_step(self):
        causes = {"dx_push_silent": rf"no frame within {WINDOW_S} s",
                  "dx_push_sim_silent": rf"no frame within {WINDOW_S} s",
                  "dx_push_trickle": rf"no frame within {WINDOW_S} s",
                  "dx_push_garbage": rf"no account list within {WINDOW_S} s \(6 frames with 0 messages arrived\)",
                  "dx_push_ping_flood": r"push channel failed after \d+\.\d s: control-frame flood: more than 100 "
                                        r"ping or pong frames within 1 s"}
        for name, cause in causes.items():
            with self.subTest(name):
                run = runs[name]
                self.assert_red_at(run, "push channel upgrades")
                self.assertRegex(steps_of(run)[-1][2], f"^no account list from the platform: {cause}$")
                self.assertIn("  fix: the platform may be down, or it refused the session", run.stdout)
        for name in HOSTILE_PUSH:
            with self.subTest(name):
                received = [line.split(" ", 1) for line in peers[name].log().splitlines()]
                self.assertEqual([method for method, _ in received], ["GET", "POST", "GET"], received)
                self.assertEqual(received[1][1], "/api/auth/login")
                self.assertTrue(received[2][1].startswith("/client/connector"), received)
        upgrades = [r for r in sims_by_name["dx_push_sim_silent"].requests(kind="http") if r.get("websocket")]
        self.assertEqual(len(upgrades), 1)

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
            if name == "ib_silent_watched":
                continue  # no Run, and no credentials on this back end
            for secret in (LOGIN, PASSWORD):
                self.assertNotIn(secret, run.stdout + run.stderr, name)


if __name__ == "__main__":
    unittest.main()
