"""`tollvane-cli watch` with a hostile platform text and a debug log that already exists.

- A rejection message whose reason holds terminal escape codes and a line break shows in the
  event log escaped; the screen is not cleared and the window title not set.
- A `[tui] debug_log` file that exists with mode 0644 is made 0600 before the screen writes
  to it.
"""

import json
import os
import stat
import tempfile
import unittest

from dxsim_harness import DxSim, LOGIN, PASSWORD
from tmux_harness import TmuxWatch

HOSTILE_REASON = "\x1b[2J\x1b]0;PWNED\x07\nFAKE line"


def header(screen: str) -> str:
    return screen.splitlines()[0] if screen else ""


class WatchBrokerText(unittest.TestCase):
    def test_hostile_reason_is_escaped_and_the_debug_log_is_private(self):
        with tempfile.TemporaryDirectory(prefix="tollvane-e2e-debug-log-") as directory:
            debug_log = os.path.join(directory, "tui.log")
            with open(debug_log, "w") as f:
                f.write("an earlier run\n")
            os.chmod(debug_log, 0o644)
            with DxSim() as sim:
                config = "\n".join([
                    "[broker]", f"base_url = {json.dumps(sim.url)}", f"username = {json.dumps(LOGIN)}",
                    f"password = {json.dumps(PASSWORD)}", "", "[account]", "allow_live = false", "",
                    "[tui]", "refresh_ms = 100", f"debug_log = {json.dumps(debug_log)}", "",
                ])
                with TmuxWatch(config, env={"TOLLVANE_DEBUG": "1"}) as tui:
                    tui.wait_for(lambda s: "LIVE DATA" in header(s), 40, "the first snapshot")
                    self.assertEqual(stat.S_IMODE(os.stat(debug_log).st_mode), 0o600)

                    sim.push("MESSAGE", [{"messageCategory": "TRADE_LOG", "parametersTO": {
                        "orderStatus": "REJECTED", "rejectReason": HOSTILE_REASON, "symbol": "AAPL",
                        "orderKey": "K1", "orderCode": "K1"}}])
                    screen = tui.wait_text("PWNED", timeout=15)
                    self.assertIn("\\x1b]0;PWNED\\x07\\x0aFAKE line", screen)
                    self.assertIn("LIVE DATA", header(screen))  # the screen was not cleared
                    self.assertFalse(any(line.startswith("FAKE line") for line in screen.splitlines()), screen)
            self.assertEqual(stat.S_IMODE(os.stat(debug_log).st_mode), 0o600)
            with open(debug_log) as f:
                self.assertTrue(f.read().startswith("an earlier run\n"))


if __name__ == "__main__":
    unittest.main()
