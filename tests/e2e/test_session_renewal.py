"""Sessions that end under a running program, against the DXtrade simulator.

The platform closes the push connection while the next one carries market data from its first
moment; a web session expires (its push channel closed, or only its requests refused 401);
the user quits while a reconnection is under way. `watch` runs in a real terminal (tmux),
`quotes` as a plain process. Each case asserts what the user saw, the exit status and what the
simulator received: a fresh login, the new session's state and nothing of the old, quotes
subscribed on the new push connection before the account setup, no order re-sent and none on
a session being replaced, and a bounded number of attempts.
"""

import json
import threading
import time
import unittest

from dxsim_harness import DxSim, LOGIN, PASSWORD, run_cli_watching, run_parallel
from tmux_harness import TmuxWatch
from test_watch import dx_config, header, placed_orders

OLD_EQUITY = "102,345.67"
NEW_EQUITY = "111,111.11"


def logins(sim: DxSim) -> list:
    return sim.requests(kind="http", path="/api/auth/login")


def wait_until(condition, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"never happened within {timeout} s: {what}")


def open_connections(sim: DxSim) -> list:
    return [c for c in sim.state()["connections"] if c["open"]]


def live(screen: str) -> bool:
    return "LIVE DATA" in header(screen)


def no_secret(test: unittest.TestCase, *texts: str) -> None:
    for text in texts:
        test.assertNotIn(PASSWORD, text)
        test.assertNotIn(LOGIN, text)


class WatchAfterTheSessionEnds(unittest.TestCase):
    def test_cases(self):
        run_parallel([self.reconnection_shows_only_the_new_session,
                      self.quit_during_a_reconnection_ends_at_once,
                      self.refused_request_logs_in_again_and_sends_no_order_twice])

    def reconnection_shows_only_the_new_session(self):
        with DxSim(faults=["quotes-from-start=0.05"]) as sim, TmuxWatch(dx_config(sim.url)) as tui:
            tui.wait_for(lambda s: live(s) and OLD_EQUITY in s, 40, "the first snapshot")
            mark = sim.requests()[-1]["seq"]
            # The figures a fresh login finds differ; the open connection never hears of them.
            sim._call("POST", "/metrics", {"accountId": "10001",
                                           "metrics": {"equity": 111111.11, "netLiquidation": 111111.11}})
            sim._call("POST", "/disconnect", {"mode": "close"})
            tui.wait_for(lambda s: "RECONNECTING" in header(s), 15, "RECONNECTING")
            screen = tui.wait_for(lambda s: live(s) and NEW_EQUITY in s, 45, "the new session's figures")
            self.assertNotIn(OLD_EQUITY, screen)

            after = [r for r in sim.requests(kind="http") if r["seq"] > mark]
            self.assertEqual(len([r for r in after if r["path"] == "/api/auth/login"]), 1)
            pushes = [r for r in after if r["path"] == "/client/connector"]
            self.assertEqual(len(pushes), 1, "one new push connection")
            market = [r for r in after if r["path"] == "/api/marketdata"]
            self.assertEqual(len(market), 1, "the watched quotes are subscribed once per session")
            tracking = dict((k.lower(), v) for k, v in market[0]["headers"])["x-atmosphere-tracking-id"]
            self.assertEqual(tracking, pushes[0]["tracking_id"])
            self.assertEqual(market[0]["status"], 200)
            for symbol in ("AAPL", "SPY", "TSLA", "MSFT"):
                self.assertIn(symbol, json.loads(market[0]["body"])["symbolsToAdd"])
            # As soon as the new session can take it: before the account setup's switch and pauses.
            switch = [r for r in after if r["path"] == "/api/accounts/switch"]
            self.assertLess(market[0]["seq"], switch[0]["seq"])
            self.assertEqual(placed_orders(sim), [])

            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)
            self.assertFalse(tui.alternate_on())

    def quit_during_a_reconnection_ends_at_once(self):
        with DxSim() as sim, TmuxWatch(dx_config(sim.url)) as tui:
            tui.wait_for(lambda s: live(s) and OLD_EQUITY in s, 40, "the first snapshot")
            # The next push connection stays silent: the reconnection waits in its collection,
            # whose own bound is 12 s.
            sim._call("POST", "/config", {"faults": ["silent"]})
            sim._call("POST", "/disconnect", {"mode": "close"})
            wait_until(lambda: len(sim.requests(kind="http", path="/client/connector")) == 2, 20,
                       "the second push connection")
            self.assertIn("RECONNECTING", header(tui.screen()))
            tui.send("q")
            # Far inside the collection's bound: the quit does not wait for the attempt.
            self.assertEqual(tui.exit_status(timeout=5), 0)
            self.assertFalse(tui.alternate_on())
            before, after = tui.stty()
            self.assertEqual(before, after)

    def refused_request_logs_in_again_and_sends_no_order_twice(self):
        with DxSim(faults=["quotes-from-start=0.2"]) as sim, TmuxWatch(dx_config(sim.url)) as tui:
            tui.wait_for(lambda s: live(s) and OLD_EQUITY in s, 40, "the first snapshot")
            tui.send("a")
            tui.wait_text("Arm the hotkeys?")
            tui.send("y")
            tui.wait_for(lambda s: "ARMED" in header(s), 5, "ARMED")
            # The session expires, but its push connection is left open: only requests tell.
            sim._call("POST", "/expire", {"close_push": False})
            tui.send("!")
            # The pre-check meets the expired session; the order itself is then never sent.
            refused = wait_until(lambda: sim.requests(kind="http", path="/api/prospectiveMetrics/orders/single"),
                                 15, "the pre-check")
            self.assertEqual([r["status"] for r in refused], [401])
            tui.wait_text("order not placed", timeout=15)
            tui.wait_text("session ended (the platform answered HTTP 401", timeout=15)
            self.assertEqual(placed_orders(sim), [])
            tui.wait_for(lambda s: "RECONNECTING" in header(s), 15, "RECONNECTING")
            # While the session is being replaced a hotkey sends nothing.
            tui.send("!")
            tui.wait_for(lambda s: "trading refused" in s or "nothing sent" in s, 5, "the hotkey refused")
            tui.wait_for(live, 45, "live data again")
            self.assertEqual(len(logins(sim)), 2)
            self.assertEqual(placed_orders(sim), [], "the refused order is never sent, then or later")
            # The old session's push connection was closed by the client.
            closes = sim.requests(kind="ws_close")
            self.assertTrue(any(c["conn"] == 1 and c["by"] == "client" for c in closes), closes)

            # On the new session the same key sends exactly one order, which the platform takes.
            tui.send("!")
            orders = wait_until(lambda: sim.requests(kind="http", path="/api/orders/single"), 15, "the order")
            time.sleep(0.5)
            orders = sim.requests(kind="http", path="/api/orders/single")
            self.assertEqual([r["status"] for r in orders], [200])
            self.assertEqual(json.loads(orders[0]["body"])["legs"][0]["symbol"], "AAPL")
            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)
            no_secret(self, tui.screen())


class QuotesAfterTheSessionEnds(unittest.TestCase):
    def test_cases(self):
        run_parallel([self.expired_session_is_replaced_and_the_stream_goes_on,
                      self.renewal_gives_up_after_its_attempts])

    def run_expiring(self, sim: DxSim, args, also=None):
        """Runs quotes; one second after its setup ends the session expires (and `also` runs)."""
        fired = threading.Event()

        def on_line(line: str) -> None:
            if "Final short locate" in line and not fired.is_set():
                fired.set()

                def expire():
                    time.sleep(1.0)
                    if also:
                        also()
                    sim._call("POST", "/expire", {})
                threading.Thread(target=expire, daemon=True).start()
        return run_cli_watching(sim, args, on_line)

    def expired_session_is_replaced_and_the_stream_goes_on(self):
        with DxSim(faults=["quote-stream=0.2"]) as sim:
            run = self.run_expiring(sim, ["quotes", "AAPL", "--count", "25", "--seconds", "60"])
            self.assertEqual(run.returncode, 0, run.describe())
            lines = [line for line in run.stdout.splitlines() if "AAPL" in line]
            self.assertEqual(len(lines), 25, run.stdout)
            self.assertIn("The session ended (the broker closed the quote stream); logging in again.",
                          run.stderr)
            self.assertIn("Logged in again.", run.stderr)
            self.assertEqual(len(logins(sim)), 2)
            market = sim.requests(kind="http", path="/api/marketdata")
            self.assertEqual([r["status"] for r in market], [200, 200], "subscribed again on the new session")
            pushes = sim.requests(kind="http", path="/client/connector")
            tracking = dict((k.lower(), v) for k, v in market[1]["headers"])["x-atmosphere-tracking-id"]
            self.assertEqual(tracking, pushes[-1]["tracking_id"])
            no_secret(self, run.stdout, run.stderr)

    def renewal_gives_up_after_its_attempts(self):
        with DxSim(faults=["quote-stream=0.2"]) as sim:
            refuse = lambda: sim._call("POST", "/config", {"faults": ["login-401"]})  # noqa: E731
            run = self.run_expiring(sim, ["quotes", "AAPL", "--seconds", "60"], also=refuse)
            self.assertEqual(run.returncode, 1, run.describe())
            self.assertIn("Logging in again in", run.stderr)
            self.assertIn("Giving up: no new session after 3 attempts.", run.stderr)
            self.assertEqual(len(logins(sim)), 4, "the first login and three attempts")
            no_secret(self, run.stdout, run.stderr)


if __name__ == "__main__":
    unittest.main()
