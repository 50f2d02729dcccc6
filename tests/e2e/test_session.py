"""The local session: `session start|stop|status`, and the account reports answered through it.

One simulator and one session (started in the background, as a user would) serve the cases
that do not disturb it: each report runs through the session and directly, and both ways must
print the same standard output and standard error and end with the same status; raw clients
speak the socket's JSON lines themselves (two at once, malformed and oversized requests, a
client of another uid). The cases that end a session (stop with clients attached, a session
killed while a command waits, the idle limit) each have a session of their own; the first two
point it at a peer that never answers the login, so the command is certain to be waiting.
"""

import glob
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from typing import Optional

from dxsim_harness import DxSim, base_env, cli_command, run, run_cli, run_parallel, write_config
from hostile_http import HostileServer, silent

# How long a test waits for something a session does (attach, stop, log in again); only a bound.
WAIT_S = 60

REPORTS = {
    "status": ["status"],
    "positions": ["positions"],
    "orders": ["orders"],
    "accounts": ["accounts"],
    "orders-ids": ["orders", "--ids"],
    "orders-ids-all": ["orders", "--ids", "--all"],
    "json-status": ["--json", "status"],
    "json-positions": ["--json", "positions"],
    "json-orders": ["--json", "orders"],
    "json-accounts": ["--json", "accounts"],
    "quiet-status": ["-q", "status"],
}


class SessionPlace:
    """A configuration file and a private runtime directory: where one session lives."""

    def __init__(self, url: str, extra_config: str = "", env: Optional[dict] = None) -> None:
        self.dir = tempfile.mkdtemp(prefix="tollvane-e2e-session-")
        self.url = url
        self.extra_config = extra_config
        self.write_config()
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime, 0o700)
        extra = {"XDG_RUNTIME_DIR": self.runtime}
        extra.update(env or {})
        self.env = base_env(extra, home=self.dir)
        self.process: Optional[subprocess.Popen] = None

    def write_config(self) -> None:
        # Every run is in a user namespace of its own, with a keyring of its own: the file
        # holds the credentials again for each run that connects itself.
        self.config = write_config(self.dir, self.url)
        if self.extra_config:
            with open(self.config, "a") as f:
                f.write(self.extra_config)

    def cli(self, *args: str):
        return run(cli_command(self.config, *args), self.env)

    def session_dir(self) -> str:
        return os.path.join(self.runtime, "tollvane")

    def socket_path(self) -> str:
        found = glob.glob(os.path.join(self.session_dir(), "*.sock"))
        return found[0] if len(found) == 1 else ""

    def start_foreground(self) -> None:
        """`session start --foreground` as a service manager runs it; returns once it listens."""
        self.log = open(os.path.join(self.dir, "foreground.log"), "w+")
        self.process = subprocess.Popen(cli_command(self.config, "session", "start", "--foreground"),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log,
                                        env=self.env)
        wait_until(lambda: self.socket_path() != "", "the session listens")

    def foreground_log(self) -> str:
        self.log.seek(0)
        return self.log.read()

    def cleanup(self) -> None:
        if self.process:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.log.close()
        else:
            self.cli("session", "stop")
        shutil.rmtree(self.dir, ignore_errors=True)


def session_log(place: "SessionPlace") -> str:
    """What a session started in the background wrote to its log."""
    with open(glob.glob(os.path.join(place.session_dir(), "*.log"))[0]) as f:
        return f.read()


def wait_until(condition, what: str) -> None:
    deadline = time.monotonic() + WAIT_S
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting until {what}")
        time.sleep(0.05)


class RawClient:
    """The socket's protocol spoken by hand, as a script would."""

    def __init__(self, path: str) -> None:
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT_S * 4)
        self.sock.connect(path)
        self.lines = self.sock.makefile("rb")

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def reply(self) -> Optional[dict]:
        """The next reply, or None once the session closed the connection."""
        line = self.lines.readline()
        return json.loads(line) if line else None

    def ask(self, request: dict) -> Optional[dict]:
        self.send(json.dumps(request).encode() + b"\n")
        return self.reply()

    def close(self) -> None:
        self.lines.close()
        self.sock.close()


def attached(place: SessionPlace) -> int:
    """The clients attached to the session besides the one asking."""
    client = RawClient(place.socket_path())
    try:
        return client.ask({"v": 1, "kind": "session"})["clientsAttached"] - 1
    finally:
        client.close()


sim: Optional[DxSim] = None
place: Optional[SessionPlace] = None
started = None
direct = {}
through_session = {}
logins_during_session_runs = None


def logins() -> int:
    return len(sim.requests(kind="http", path="/api/auth/login"))


def setUpModule():
    global sim, place, started, logins_during_session_runs
    sim = DxSim()
    place = SessionPlace(sim.url, env=sim.env())
    # The session starts while the direct runs connect on their own.
    jobs = [lambda: place.cli("session", "start")]
    jobs += [lambda a=args: run_cli(sim, *a) for args in REPORTS.values()]
    results = run_parallel(jobs, workers=len(jobs))
    started = results[0]
    direct.update(zip(REPORTS, results[1:]))
    if started.returncode != 0:
        return
    place.write_config()
    before = logins()
    # Every report through the session at once: many clients, one connection.
    results = run_parallel([lambda a=args: place.cli(*a) for args in REPORTS.values()], workers=len(REPORTS))
    through_session.update(zip(REPORTS, results))
    logins_during_session_runs = logins() - before


def tearDownModule():
    if place:
        place.cleanup()
    if sim:
        sim.stop()


class SharedSessionTest(unittest.TestCase):
    def setUp(self):
        self.assertEqual(started.returncode, 0, started.describe())

    def test_start_returns_once_ready_and_the_socket_is_private(self):
        self.assertEqual(started.stdout,
                         f"Session started: dxtrade account 10001, listening on {place.socket_path()}\n")
        self.assertEqual(started.stderr, "")
        self.assertEqual(stat.S_IMODE(os.stat(place.session_dir()).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(place.socket_path()).st_mode), 0o600)

    def test_a_second_start_is_refused(self):
        again = place.cli("session", "start")
        self.assertEqual((again.returncode, again.stdout, again.stderr),
                         (1, "", f"Session failed to start: a session is already running for {place.config}\n"),
                         again.describe())
        self.assertEqual(place.cli("session", "status").returncode, 0)

    def test_reports_are_the_same_through_the_session(self):
        for name in REPORTS:
            with self.subTest(name):
                expected, got = direct[name], through_session[name]
                self.assertEqual(expected.returncode, 0, expected.describe())
                self.assertEqual((got.returncode, got.stdout, got.stderr),
                                 (expected.returncode, expected.stdout, expected.stderr), got.describe())
        # None of them logged in: the session's one connection answered them all.
        self.assertEqual(logins_during_session_runs, 0)

    def test_no_session_connects_directly(self):
        place.write_config()
        before = logins()
        got = place.cli("--no-session", "status")
        self.assertEqual((got.returncode, got.stdout, got.stderr),
                         (0, direct["status"].stdout, direct["status"].stderr), got.describe())
        self.assertEqual(logins() - before, 1)

    def test_session_status(self):
        got = place.cli("session", "status")
        self.assertEqual(got.returncode, 0, got.describe())
        lines = dict(line.split(":", 1) for line in got.stdout.splitlines())
        self.assertEqual({k: v.strip() for k, v in lines.items() if k in ("Broker", "Account", "Connection")},
                         {"Broker": "dxtrade", "Account": "10001", "Connection": "live"}, got.stdout)
        self.assertGreaterEqual(int(lines["Clients served"]), len(REPORTS))
        shown = place.cli("--json", "session", "status")
        self.assertEqual(shown.returncode, 0, shown.describe())
        info = json.loads(shown.stdout)
        self.assertEqual((info["broker"], info["account"], info["link"]), ("dxtrade", "10001", "live"))
        self.assertIsInstance(info["connectedSince"], int)
        self.assertIsInstance(info["lastEventAgeMs"], int)

    def test_two_clients_at_once(self):
        first = RawClient(place.socket_path())
        second = RawClient(place.socket_path())
        try:
            # The second is served while the first stays attached with nothing asked yet.
            info = second.ask({"v": 1, "kind": "session"})
            self.assertEqual(info["kind"], "session")
            self.assertGreaterEqual(info["clientsAttached"], 2)
            report = first.ask({"v": 1, "kind": "report", "report": "status"})
            self.assertEqual((report["kind"], report["exit"], report["stdout"]),
                             ("report", 0, direct["status"].stdout))
            # Several requests on one connection.
            report = second.ask({"v": 1, "kind": "report", "report": "orders", "ids": True, "json": False,
                                 "account": None})
            self.assertEqual(report["stdout"], direct["orders-ids"].stdout)
        finally:
            first.close()
            second.close()

    def test_bad_requests_end_only_their_own_connection(self):
        cases = {
            "not JSON": (b"status\n", "malformed"),
            "unknown member": (b'{"v":1,"kind":"session","verbose":true}\n', "malformed"),
            "member named twice": (b'{"v":1,"kind":"report","report":"status","report":"orders"}\n', "malformed"),
            "another version": (b'{"v":2,"kind":"session"}\n', "unsupported_version"),
            "oversized": (b'{"v":1,"kind":"report","report":"' + b"x" * 20000, "too_long"),
            "oversized with its line break": (b'{"v":1,"pad":"' + b"x" * 20000 + b'"}\n', "too_long"),
        }
        bystander = RawClient(place.socket_path())
        try:
            for name, (data, code) in cases.items():
                with self.subTest(name):
                    client = RawClient(place.socket_path())
                    try:
                        client.send(data)
                        reply = client.reply()
                        self.assertEqual((reply["kind"], reply["code"]), ("error", code), reply)
                        self.assertIsNone(client.reply())  # and then the connection is closed
                    finally:
                        client.close()
            # Everyone else is served as before.
            self.assertEqual(bystander.ask({"v": 1, "kind": "session"})["kind"], "session")
        finally:
            bystander.close()
        got = place.cli("status")
        self.assertEqual((got.returncode, got.stdout), (0, direct["status"].stdout), got.describe())

    def test_a_kind_this_session_does_not_know_keeps_the_connection(self):
        client = RawClient(place.socket_path())
        try:
            reply = client.ask({"v": 1, "kind": "quotes", "symbols": ["AAPL"]})
            self.assertEqual((reply["kind"], reply["code"]), ("error", "unknown_kind"))
            self.assertEqual(client.ask({"v": 1, "kind": "session"})["kind"], "session")
        finally:
            client.close()

    # A process of another uid with the right to open any file still reaches the socket;
    # the session's check of the peer's uid is what refuses it. Needs root to make one.
    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv for a second uid")
    def test_another_uid_is_refused(self):
        probe = ("import socket,sys\n"
                 "s=socket.socket(socket.AF_UNIX)\n"
                 "s.settimeout(30)\n"
                 "s.connect(sys.argv[1])\n"
                 "try:\n"
                 "    s.sendall(b'{\"v\":1,\"kind\":\"session\"}\\n')\n"
                 "    print(repr(s.recv(65536)))\n"
                 "except (BrokenPipeError, ConnectionResetError):\n"
                 "    print(repr(b''))\n")
        other = subprocess.run(["setpriv", "--reuid=4242", "--regid=4242", "--clear-groups",
                                "--inh-caps=+dac_override", "--ambient-caps=+dac_override",
                                sys.executable, "-c", probe, place.socket_path()],
                               capture_output=True, text=True, timeout=WAIT_S)
        self.assertEqual((other.returncode, other.stdout), (0, "b''\n"), other.stderr)
        self.assertIn("[session] refused a connection from uid", session_log(place))
        self.assertEqual(attached(place), 0)


class SessionEndTest(unittest.TestCase):
    """Sessions that never get their connection up: a command asking waits for it."""

    def setUp(self):
        self.peer = HostileServer(silent)
        self.place = SessionPlace(self.peer.url)
        self.place.start_foreground()

    def tearDown(self):
        self.place.cleanup()
        self.peer.close()

    def waiting_command(self):
        result = {}
        thread = threading.Thread(target=lambda: result.update(run=self.place.cli("status")))
        thread.start()
        wait_until(lambda: attached(self.place) >= 1, "the command is attached")
        return thread, result

    def test_stop_with_clients_attached(self):
        thread, result = self.waiting_command()
        raw = RawClient(self.place.socket_path())
        try:
            wait_until(lambda: attached(self.place) >= 2, "the raw client is attached")
            stopped = self.place.cli("session", "stop")
            self.assertEqual((stopped.returncode, stopped.stdout, stopped.stderr), (0, "", "Session stopped.\n"),
                             stopped.describe())
            thread.join(WAIT_S)
            got = result["run"]
            self.assertEqual((got.returncode, got.stdout, got.stderr),
                             (1, "", "error: the session was stopped before it answered\n"), got.describe())
            reply = raw.reply()
            self.assertEqual((reply["kind"], reply["code"]), ("error", "stopped"))
        finally:
            raw.close()
        self.assertEqual(self.place.process.wait(WAIT_S), 1, self.place.foreground_log())
        gone = self.place.cli("session", "status")
        self.assertEqual((gone.returncode, gone.stdout), (1, "no session running\n"), gone.describe())

    def test_session_killed_while_a_command_waits(self):
        thread, result = self.waiting_command()
        self.place.process.send_signal(signal.SIGKILL)
        self.place.process.wait(WAIT_S)
        thread.join(WAIT_S)
        got = result["run"]
        self.assertEqual((got.returncode, got.stdout, got.stderr),
                         (1, "", "error: the session ended before it answered\n"), got.describe())
        # The socket file it left behind answers nobody: no session runs.
        gone = self.place.cli("session", "status")
        self.assertEqual((gone.returncode, gone.stdout), (1, "no session running\n"), gone.describe())


def link(place: SessionPlace) -> str:
    client = RawClient(place.socket_path())
    try:
        return client.ask({"v": 1, "kind": "session"})["link"]
    finally:
        client.close()


class ReconnectionTest(unittest.TestCase):
    """The platform drops the push connection, or ends the web session: the session logs in
    again; meanwhile a report says so instead of showing the old figures."""

    def test_reports_wait_out_a_reconnection(self):
        with DxSim() as own_sim:
            place = SessionPlace(own_sim.url, env=own_sim.env())
            try:
                started = place.cli("session", "start")
                self.assertEqual(started.returncode, 0, started.describe())
                cases = [("dropped", "/disconnect", {"mode": "close"}, "111111.11"),
                         ("expired", "/expire", {}, "222222.22")]
                for name, path, body, equity in cases:
                    with self.subTest(name):
                        # Figures only a fresh login sees: the report after it shows them.
                        own_sim._call("POST", "/metrics", {"accountId": "10001", "metrics": {"equity": float(equity)}})
                        own_sim._call("POST", path, body)
                        wait_until(lambda: link(place) == "reconnecting", "the session reconnects")
                        refused = place.cli("status")
                        self.assertEqual((refused.returncode, refused.stdout, refused.stderr),
                                         (1, "", "error: the session is reconnecting to dxtrade; try again, or run "
                                          "the command with --no-session\n"), refused.describe())
                        wait_until(lambda: link(place) == "live", "the session is live again")
                        got = place.cli("status")
                        self.assertEqual(got.returncode, 0, got.describe())
                        self.assertIn(f"Equity:          {equity:>12}\n", got.stdout)
            finally:
                place.cleanup()


class IdleLimitTest(unittest.TestCase):
    def test_an_idle_session_ends_itself(self):
        place = SessionPlace(sim.url, extra_config='\n[session]\nidle = "2s"\n', env=sim.env())
        try:
            started = place.cli("session", "start")
            self.assertEqual(started.returncode, 0, started.describe())
            wait_until(lambda: place.socket_path() == "", "the idle session ends")
            self.assertIn("[session] idle limit reached; ending", session_log(place))
        finally:
            place.cleanup()


if __name__ == "__main__":
    unittest.main()
