"""tollvane-cli against hostile HTTP peers: every exchange ends within its bound, with an
error naming what went wrong, status 1, and neither a secret nor a raw control character
on any output stream (with and without the debug switch).

The peer is tests/support/hostile_http.py, not the simulator. For the two cases that wait
for a time limit, the binary's limit is shortened through its test-only variables (the
stall limit to 2 s for the silent peer, the overall limit to 4 s for the trickle, which
sends a byte every 0.25 s); every other case runs with the real limits.
"""

import os
import re
import tempfile
import unittest

import support_path  # noqa: F401  (tests/support on the module path)
import hostile_http
from cli_run import base_env, cli_command, run, run_parallel
from dxsim_harness import LOGIN, PASSWORD, write_config

STALL_2S = {"TOLLVANE_TEST_HTTP_STALL_MS": "2000"}
TOTAL_4S = {"TOLLVANE_TEST_HTTP_TOTAL_MS": "4000"}
SECRETS = (LOGIN, PASSWORD, hostile_http.SESSION_COOKIE, hostile_http.CSRF_TOKEN)
# Stops a hung binary; the bounds end every case in a few seconds.
HANG_GUARD_S = 90
# Any C0 control but newline and tab, DEL, and the C1 controls (raw or UTF-8 encoded).
RAW_CONTROL = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")


def run_against(server, debug, limits=None):
    """The binary's status run against `server`; its output streams as bytes."""
    with tempfile.TemporaryDirectory(prefix="tollvane-e2e-hostile-", ignore_cleanup_errors=True) as directory:
        config = write_config(directory, server.url)
        extra = dict(limits or {})
        if debug:
            extra["TOLLVANE_DEBUG"] = "1"
        return run(cli_command(config, "status"), base_env(extra, home=directory), timeout=HANG_GUARD_S,
                   text=False)


# name, behaviour, shortened limits, the expected "Connection failed" line (a function of
# the server's URL).
CASES = [
    ("silent after accept", hostile_http.silent, STALL_2S,
     lambda url: f"Connection failed: HTTP error: GET {url} stalled: no data for 2 s"),
    ("trickle", hostile_http.trickle, TOTAL_4S,
     lambda url: f"Connection failed: IO error: GET {url} took longer than 4 s"),
    ("close mid-response", hostile_http.close_mid_response, None,
     lambda url: "Connection failed: IO error: transfer closed with 990 bytes remaining to read"),
    ("echoing 401", hostile_http.echoing_401, None,
     lambda url: (f"Connection failed: HTTP error: HTTP 401 from {url}/api/auth/login: "
                  '{"password":"***","username":"***"}\n{"error": "INVALID_CREDENTIALS", "request": '
                  '"{\\"password\\":\\"***\\",\\"username\\":\\"***\\"}", "cookie": "JSESSIONID=***", '
                  '"csrf": "***"}')),
    ("gzip bomb", hostile_http.gzip_bomb, None,
     lambda url: f"Connection failed: IO error: GET {url} sent a response body over the 32 MiB limit"),
    ("escape codes", hostile_http.escape_codes, None,
     lambda url: (f"Connection failed: HTTP error: HTTP 500 from {url}/: "
                  "\\x1b]0;owned-title\\x07\\x1b[2J\\x1b[31mred\\x9b2J\\xc2\\x9b1m tail")),
    ("20 MB error body", hostile_http.flood, None,
     lambda url: (f"Connection failed: HTTP error: HTTP 503 from {url}/: "
                  + "x" * 500 + f"… ({hostile_http.FLOOD_BYTES} bytes)")),
]


class HostileHttpPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("TOLLVANE_CLI"):
            raise unittest.SkipTest("TOLLVANE_CLI is not set (run through ctest)")
        # Made before any client waits for them: building them takes a while.
        hostile_http.gzip_bomb_body()
        hostile_http.flood_response()

    def test_each_hostile_peer_ends_with_its_named_error(self):
        runs = [(case, debug) for case in CASES for debug in (False, True)]

        def one(run):
            (name, behaviour, limits, expected), debug = run
            with hostile_http.HostileServer(behaviour) as server:
                return expected(server.url), run_against(server, debug, limits)

        # Each run mostly waits on its peer or its limit, so they go side by side.
        for ((name, *_), debug), (expected, done) in zip(runs, run_parallel([lambda r=r: one(r) for r in runs], 3)):
            with self.subTest(case=name, debug=debug):
                stdout, stderr = done.stdout, done.stderr
                shown = f"--- stdout ---\n{stdout!r}\n--- stderr ---\n{stderr.decode('utf-8', 'replace')}"
                self.assertEqual(done.returncode, 1, shown)
                self.assertEqual(stdout, b"", shown)
                # The error comes last; what comes before it (debug lines) varies.
                parts = stderr.decode("utf-8").rstrip("\n").rsplit("Connection failed: ", 1)
                self.assertEqual(len(parts), 2, shown)
                self.assertEqual("Connection failed: " + parts[1], expected, shown)
                for secret in SECRETS:
                    self.assertNotIn(secret.encode(), stdout + stderr, f"{secret} shown\n{shown}")
                self.assertIsNone(RAW_CONTROL.search(stdout + stderr), shown)

    def test_the_echoing_peer_did_receive_the_credentials(self):
        # The masking above is only meaningful if the login request carried them.
        with hostile_http.HostileServer(hostile_http.echoing_401) as server:
            run_against(server, debug=False)
            logins = [body for method, path, body in server.requests if path == "/api/auth/login"]
        self.assertEqual(len(logins), 1)
        self.assertIn(PASSWORD.encode(), logins[0])
        self.assertIn(LOGIN.encode(), logins[0])


if __name__ == "__main__":
    unittest.main()
