"""The live screen's event log holds what a trader reads; the progress lines every other
command prints on standard error (connecting, the connection's details) go to the
`[tui] debug_log` file only."""

import json
import os
import tempfile
import unittest

from ibsim_harness import BASE_URL, IbSim
from tmux_harness import TmuxWatch


class EventLog(unittest.TestCase):
    def test_progress_lines_stay_out_of_the_event_log_and_in_the_debug_log(self):
        with tempfile.TemporaryDirectory(prefix="tollvane-e2e-log-") as directory:
            debug_log = os.path.join(directory, "debug.log")
            with IbSim() as sim:
                config = "\n".join([
                    "[broker]", 'broker_type = "ibkr"', f"base_url = {json.dumps(BASE_URL)}",
                    f"gateway_address = {json.dumps(sim.address)}", "client_id = 5201",
                    "", "[account]", 'id = "DU1234567"', "allow_live = false",
                    "", "[tui]", "refresh_ms = 100", f"debug_log = {json.dumps(debug_log)}", "",
                ])
                with TmuxWatch(config) as tui:
                    screen = tui.wait_for(lambda s: "DU1234567" in s and "LIVE DATA" in s, 40, "the first snapshot")
                    # The header is up once the snapshot is in: every connection line was written by then.
                    self.assertNotIn("[ibkr]", screen)
                    self.assertNotIn("connected successfully", screen)
                    tui.send("q")
                    self.assertEqual(tui.exit_status(), 0, tui.screen())
            with open(debug_log, encoding="utf-8") as f:
                logged = f.read()
            self.assertIn("[ibkr] connecting to", logged)
            self.assertIn("[ibkr] connected successfully (server_version=", logged)


if __name__ == "__main__":
    unittest.main()
