"""tollvane-cli against a platform whose push channel misbehaves (tests/support/hostile_push.py).

Whatever keeps the account list from arriving, the run names it before the live-account
guard's refusal (whose text stays as it was), adds that the platform may be down or refused
the session, exits 1 within the 12 s collection window (plus start-up), and writes no raw
control character. The cases run at the same time, so the file takes about one window.
"""

import re
import time
import unittest
from dataclasses import dataclass
from typing import Dict

from support_path import SUPPORT_DIR
from dxsim_harness import run_cli, run_parallel
from server_process import ServerProcess

HOSTILE = SUPPORT_DIR / "hostile_push.py"
WINDOW_S = 12
# The binary runs under the sanitizers on a shared machine, next to floods: leave room.
SLACK_S = 40
RAW_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")
AFTER = r"after \d+\.\d s"

GUARD = ("Connection failed: live account guard: account unknown is not a paper account (paperMoney=None). "
         "Set allow_live = true to trade on live accounts.")
HINT = ("[connect] the platform may be down, or it refused the session; the account is unknown for that reason, "
        "not because of allow_live")
CAUSE_PREFIX = "[connect] no account list from the platform: "


@dataclass
class Case:
    mode: str
    cause: str  # a regular expression for the text after CAUSE_PREFIX


CASES: Dict[str, Case] = {
    "silent": Case("silent", rf"no frame within {WINDOW_S} s"),
    "immediate-close": Case(
        "immediate-close", rf"push channel failed {AFTER}: the server closed the connection without a closing "
                           r"handshake"),
    "close-frame": Case("close-frame", rf"push channel closed by the platform {AFTER} \(close code 1000\)"),
    "garbage-bytes": Case("garbage-bytes", rf"push channel failed {AFTER}: protocol error: the server sent an "
                                           r"invalid frame"),
    "garbage-frames": Case("garbage-frames",
                           rf"no account list within {WINDOW_S} s \(6 frames with 0 messages arrived\)"),
    "oversized-frame": Case("oversized", rf"push channel failed {AFTER}: received a frame of 52428800 bytes, over "
                                         r"the limit of 16777216 bytes \(16 MiB\)"),
    "length-of-2^63": Case("huge-length", rf"push channel failed {AFTER}: received a frame of 9223372036854775808 "
                                          r"bytes, over the limit of 16777216 bytes \(16 MiB\)"),
    "frame-flood": Case("frame-flood", rf"no account list within {WINDOW_S} s \(\d+ frames with 0 messages "
                                       r"arrived\)"),
    "fragment-flood": Case("fragment-flood", rf"push channel failed {AFTER}: received a message in more than "
                                             r"4096 fragments"),
    "ping-flood": Case("ping-flood", rf"push channel failed {AFTER}: control-frame flood: more than 100 ping or "
                                     r"pong frames within 1 s"),
    "pong-flood": Case("pong-flood", rf"push channel failed {AFTER}: control-frame flood: more than 100 ping or "
                                     r"pong frames within 1 s"),
    "one-byte-a-second": Case("trickle", rf"no frame within {WINDOW_S} s"),
    # The start page's answer ends inside its headers; the push channel then closes at once.
    "start-page-cut": Case("start-page-cut", rf"push channel failed {AFTER}: the server closed the connection "
                                             r"without a closing handshake"),
}


def hostile_platform(mode: str) -> ServerProcess:
    return ServerProcess(HOSTILE, ["--mode", mode], name=f"the hostile platform ({mode})")


def timed_run(url: str, allow_live: bool = False):
    started = time.monotonic()
    run = run_cli(None, "status", base_url=url, allow_live=allow_live)
    return run, time.monotonic() - started


platforms: Dict[str, ServerProcess] = {}
results: Dict[str, tuple] = {}


def setUpModule():
    for name, case in CASES.items():
        platforms[name] = hostile_platform(case.mode)
    platforms["silent-allow-live"] = hostile_platform("silent")
    jobs = [lambda u=platforms[name].addresses[0]: timed_run(u) for name in CASES]
    jobs.append(lambda: timed_run(platforms["silent-allow-live"].addresses[0], allow_live=True))
    outcomes = run_parallel(jobs, workers=len(jobs))
    results.update(zip([*CASES.keys(), "silent-allow-live"], outcomes))


def tearDownModule():
    for platform in platforms.values():
        platform.stop()


class HostilePushTest(unittest.TestCase):
    def assert_clean_and_bounded(self, run, elapsed: float) -> None:
        self.assertLess(elapsed, WINDOW_S + SLACK_S, run.describe())
        for stream in (run.stdout, run.stderr):
            self.assertIsNone(RAW_CONTROL.search(stream), run.describe())

    def test_each_cause_is_named_before_the_guard(self):
        for name, case in CASES.items():
            with self.subTest(name):
                run, elapsed = results[name]
                self.assertEqual(run.returncode, 1, run.describe())
                self.assertEqual(run.stdout, "")
                cause, hint, guard = run.stderr_lines()[-3:]
                self.assertEqual(guard, GUARD, run.describe())
                self.assertEqual(hint, HINT, run.describe())
                self.assertTrue(cause.startswith(CAUSE_PREFIX), run.describe())
                self.assertRegex(cause[len(CAUSE_PREFIX):], f"^{case.cause}$")
                self.assert_clean_and_bounded(run, elapsed)

    def test_with_allow_live_the_missing_account_list_fails_the_connection(self):
        run, elapsed = results["silent-allow-live"]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr_lines()[-1],
                         f"Connection failed: WebSocket error: no account list from the platform: no frame within "
                         f"{WINDOW_S} s. The platform may be down, or it refused the session.")
        self.assert_clean_and_bounded(run, elapsed)


if __name__ == "__main__":
    unittest.main()
