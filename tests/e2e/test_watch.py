"""`tollvane-cli watch` in a real terminal (tmux) against both simulators.

One screen session per back end walks through what a trader does: the account, positions,
orders and quotes on screen; a quote change showing within the refresh period; hotkeys SAFE and
ARMED (asserting the order the simulator received); the ticket; cancel one and all with their
confirmations; the account switch and the live-account guard; a too-small window; the
connection dropping and coming back without any order sent again; SIGTERM leaving the terminal
as it was.
"""

import json
import os
import signal
import time
import unittest

from dxsim_harness import DxSim, LOGIN, PASSWORD, run_parallel
from ibsim_harness import BASE_URL, IbSim
from tmux_harness import TmuxWatch

REFRESH_MS = 100


def dx_config(url: str) -> str:
    return "\n".join([
        "[broker]",
        f"base_url = {json.dumps(url)}",
        f"username = {json.dumps(LOGIN)}",
        f"password = {json.dumps(PASSWORD)}",
        "", "[account]", "allow_live = false",
        "", "[tui]", f"refresh_ms = {REFRESH_MS}", 'watchlist = ["MSFT"]', "",
    ])


def ib_config(address: str) -> str:
    return "\n".join([
        "[broker]", 'broker_type = "ibkr"', f"base_url = {json.dumps(BASE_URL)}",
        f"gateway_address = {json.dumps(address)}",
        "", "[account]", 'id = "DU1234567"', "allow_live = false",
        "", "[tui]", f"refresh_ms = {REFRESH_MS}", "",
    ])


def placed_orders(sim: DxSim) -> list:
    return [json.loads(r["body"]) for r in sim.requests(kind="http", path="/api/orders/single")]


def wait_until(condition, timeout: float = 15) -> None:
    """Polls `condition` until it holds or `timeout` seconds pass; the caller asserts after."""
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.1)


def header(screen: str) -> str:
    return screen.splitlines()[0] if screen else ""


class WatchDxTrade(unittest.TestCase):
    def test_trader_session(self):
        with DxSim() as sim, TmuxWatch(dx_config(sim.url)) as tui:
            screen = tui.wait_for(lambda s: "LIVE DATA" in header(s) and "411.18" in s, 40, "the first snapshot")
            self.assertIn("10001 (DEMO10001)", header(screen))
            self.assertIn("PAPER", header(screen))
            self.assertIn("SAFE", header(screen))
            self.assertIn("102,345.67", screen)  # equity
            for symbol in ("AAPL", "SPY", "TSLA", "MSFT"):
                self.assertIn(symbol, screen)
            self.assertIn("185.00", screen)  # the working AAPL limit order

            # A quote change is on screen within the refresh period (plus a margin for tmux).
            def push_quote(bid, ask):
                now = int(time.time() * 1000)
                sim.push("QUOTE", [{"symbol": "AAPL", "bid": bid, "ask": ask, "markPrice": (bid + ask) / 2,
                                    "date": now}])
            started = time.monotonic()
            push_quote(190.11, 190.15)
            tui.wait_text("190.11", timeout=5)
            self.assertLess(time.monotonic() - started, REFRESH_MS / 1000 + 1.5)

            # SAFE: the hotkey shows what it would send and sends nothing.
            tui.send("!")
            tui.wait_text("would send BUY 1 AAPL LIMIT 190.15 DAY")
            self.assertEqual(placed_orders(sim), [])

            # ARMED (asked, then answered y): Shift+! sends exactly one limit buy of 1 at the ask.
            tui.send("a")
            tui.wait_text("Arm the hotkeys?")
            tui.send("y")
            tui.wait_for(lambda s: "ARMED" in header(s), 5, "ARMED")
            push_quote(190.21, 190.25)
            tui.wait_text("190.21", timeout=5)
            tui.send("!")
            deadline = time.monotonic() + 15
            while not placed_orders(sim) and time.monotonic() < deadline:
                time.sleep(0.1)
            orders = placed_orders(sim)
            self.assertEqual(len(orders), 1, orders)
            self.assertEqual(orders[0]["orderSide"], "BUY")
            self.assertEqual(orders[0]["orderType"], "LIMIT")
            self.assertEqual(orders[0]["quantity"], 1)
            self.assertEqual(orders[0]["limitPrice"], 190.25)
            self.assertEqual(orders[0]["legs"][0]["symbol"], "AAPL")
            tui.send("a")
            tui.wait_for(lambda s: "SAFE" in header(s), 5, "SAFE again")

            # The ticket: b opens it prefilled at the ask, Enter reviews, Enter sends.
            tui.send("b")
            tui.wait_text("Time in force")
            tui.send("Enter")
            tui.wait_text("Send BUY 1 AAPL LIMIT 190.25 DAY?")
            tui.wait_text("Broker check:  accepted")
            tui.send("Enter")
            deadline = time.monotonic() + 15
            while len(placed_orders(sim)) < 2 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(len(placed_orders(sim)), 2)

            # Cancel the selected order: 'n' sends nothing, 'y' sends one cancel.
            tui.send("Tab")
            tui.send("c")
            tui.wait_text("[y/N]")
            tui.send("n")
            tui.wait_text("nothing sent")
            self.assertEqual(sim.requests(kind="http", path="/api/orders/cancel"), [])
            tui.send("c")
            tui.wait_text("[y/N]")
            tui.send("y")
            deadline = time.monotonic() + 15
            while not sim.requests(kind="http", path="/api/orders/cancel") and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(len(sim.requests(kind="http", path="/api/orders/cancel")), 1)
            tui.send("x")
            tui.wait_text("Cancel all")
            tui.send("n")
            time.sleep(0.5)
            self.assertEqual(len(sim.requests(kind="http", path="/api/orders/cancel")), 1)

            # Too small a window, and back.
            tui.resize(70, 20)
            tui.wait_text("enlarge to at least 80")
            tui.resize(120, 40)
            tui.wait_for(lambda s: "LIVE DATA" in header(s), 5, "the full screen again")

            # The live account is refused; the other paper account is switched to.
            tui.send("A")
            tui.wait_text("LIVE20001")
            tui.send("Down", "Down", "Enter")
            tui.wait_text("is live")
            tui.send("A")
            tui.wait_text("DEMO10002")
            tui.send("Down", "Enter")
            tui.wait_for(lambda s: "10002 (DEMO10002)" in header(s) and "LIVE DATA" in header(s), 40,
                         "the switched account")

            # The push channel drops: the header says so, then live data again, no order re-sent.
            sent_before = len(placed_orders(sim))
            sim._call("POST", "/disconnect", {"mode": "close"})
            tui.wait_for(lambda s: "RECONNECTING" in header(s), 15, "RECONNECTING")
            tui.wait_for(lambda s: "LIVE DATA" in header(s) and "10002" in header(s), 60, "live data again")
            self.assertEqual(len(placed_orders(sim)), sent_before)

            # SIGTERM: the terminal is itself again.
            os.kill(tui.watch_pid(), signal.SIGTERM)
            self.assertEqual(tui.exit_status(), 128 + signal.SIGTERM)
            self.assertFalse(tui.alternate_on())
            before, after = tui.stty()
            self.assertEqual(before, after)


class WatchIbkr(unittest.TestCase):
    def test_trader_session(self):
        with IbSim() as sim, TmuxWatch(ib_config(sim.address)) as tui:
            screen = tui.wait_for(lambda s: "LIVE DATA" in header(s) and "MSFT" in s, 30, "the first snapshot")
            self.assertIn("DU1234567", header(screen))
            self.assertIn("PAPER", header(screen))
            self.assertIn("AAPL", screen)
            self.assertIn("140.00", screen)  # the AAPL limit order

            # Cancel all working orders after the confirmation.
            tui.send("x")
            tui.wait_text("Cancel all 2 working orders?")
            tui.send("y")
            deadline = time.monotonic() + 15
            while len(sim.records("CANCEL_ORDER")) < 2 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(len(sim.records("CANCEL_ORDER")), 2)

            # The gateway drops the connection: reconnect, fresh snapshot, nothing placed.
            sim.ctl("drop")
            tui.wait_for(lambda s: "RECONNECTING" in header(s), 15, "RECONNECTING")
            tui.wait_for(lambda s: "LIVE DATA" in header(s), 60, "live data again")
            self.assertEqual(sim.records("PLACE_ORDER"), [])

            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)
            self.assertFalse(tui.alternate_on())
            before, after = tui.stty()
            self.assertEqual(before, after)

    def test_orders_placed_before_a_reconnection_can_be_cancelled_after_it(self):
        # Only the client that placed an order may cancel it: the screen's new connection must
        # come back with the client id of the first. The exchange is closed, so the order waits.
        with IbSim(faults=["outside-hours"]) as sim, TmuxWatch(ib_config(sim.address)) as tui:
            tui.wait_for(lambda s: "LIVE DATA" in header(s) and "MSFT" in s, 30, "the first snapshot")
            tui.send("b")
            tui.wait_text("Time in force")
            tui.send("Enter")
            tui.wait_text("Send BUY 1")
            tui.wait_text("Broker check:  accepted")
            tui.send("Enter")
            wait_until(lambda: self.placed(sim))
            placed = self.placed(sim)
            self.assertEqual(len(placed), 1, placed)

            sim.ctl("drop")
            tui.wait_for(lambda s: "RECONNECTING" in header(s), 15, "RECONNECTING")
            tui.wait_for(lambda s: "LIVE DATA" in header(s), 60, "live data again")
            tui.send("x")
            tui.wait_text("Cancel all 3 working orders?")
            tui.send("y")
            order_id = int(placed[0]["fields"][1])
            wait_until(lambda: self.status(sim, order_id) == "Cancelled")
            self.assertEqual(self.status(sim, order_id), "Cancelled")
            started = {r["client_id"] for r in sim.records("START_API")}
            self.assertEqual(started, {placed[0]["client_id"]})
            self.assertEqual(len(self.placed(sim)), 1)
            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)

    @staticmethod
    def placed(sim: IbSim) -> list:
        """PLACE_ORDER records of real orders (a what-if check is a PLACE_ORDER too)."""
        booked = {o["order_id"] for o in sim.ctl("orders")["orders"]}
        return [r for r in sim.records("PLACE_ORDER") if r["fields"] and int(r["fields"][1]) in booked]

    @staticmethod
    def status(sim: IbSim, order_id: int) -> str:
        return next((o["status"] for o in sim.ctl("orders")["orders"] if o["order_id"] == order_id), "")


class WatchIbkrOrderEvents(unittest.TestCase):
    """One order's report (here the fill of an order placed from the ticket) updates that order:
    the other working orders stay on screen, and the live account's order of the same login
    never shows."""

    def test_a_fill_leaves_the_other_working_orders(self):
        with IbSim(quote_interval=0) as sim, TmuxWatch(ib_config(sim.address)) as tui:
            # The ticket takes its price from the quote: wait for it as well as for the orders.
            screen = tui.wait_for(lambda s: "LIVE DATA" in header(s) and "Working orders (2)" in s and "201.94" in s,
                                  30, "the two working orders and AAPL's quote")
            self.assertNotIn("NVDA", screen)  # order 13 belongs to U7654321
            tui.send("b")
            tui.wait_text("Time in force")
            tui.send("Enter")
            tui.wait_text("Send BUY 1")
            tui.send("Enter")
            screen = tui.wait_for(lambda s: "FILLED" in s, 15, "the fill in the event log")
            wait_until(lambda: len(sim.ctl("executions")["executions"]) > 3)
            time.sleep(0.5)  # a few refresh periods after the fill
            screen = tui.screen()
            self.assertIn("Working orders (2)", screen)
            self.assertIn("140.00", screen)  # order 11, AAPL
            self.assertIn("450.00", screen)  # order 12, MSFT
            self.assertNotIn("NVDA", screen)
            working = {o["order_id"] for o in sim.ctl("orders")["orders"] if o["status"] in ("Submitted", "PreSubmitted")}
            self.assertTrue({11, 12} <= working, working)
            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)


class WatchIbkrGatewayLink(unittest.TestCase):
    """The gateway's link to IB goes (1100) and comes back with its market data lost (1101):
    the header and the event log say so, the screen asks for its quotes again and shows them;
    then the nightly reset: the screen reconnects and asks for them once more."""

    def test_link_lost_and_back_then_the_reset(self):
        with IbSim(quote_interval=0) as sim, TmuxWatch(ib_config(sim.address)) as tui:
            tui.wait_for(lambda s: "LIVE DATA" in header(s) and "201.94" in s, 30, "the first quotes")
            watched = {r["fields"][4] for r in sim.records("REQ_MKT_DATA")}
            self.assertIn("AAPL", watched)

            sim.ctl("connectivity 1100")
            screen = tui.wait_for(lambda s: "NO DATA (broker link lost, 1100)" in header(s), 10, "the loss")
            self.assertIn("broker link lost 1100: Connectivity between IB and Trader Workstation has been lost.",
                          screen)
            since = sim.stats()["seq"]
            sim.ctl("connectivity 1101")
            screen = tui.wait_for(lambda s: "LIVE DATA" in header(s) and "quotes requested again" in s, 10,
                                  "the link back")
            deadline = time.monotonic() + 10
            while len(sim.records("REQ_MKT_DATA", since)) < len(watched) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual({r["fields"][4] for r in sim.records("REQ_MKT_DATA", since)}, watched)
            sim.ctl("quote AAPL bid=188.25 ask=188.75 last=188.5")
            tui.wait_text("188.75", timeout=10)
            screen = tui.wait_text("188.50", timeout=10)
            aapl_row = [line for line in screen.splitlines() if "188.25" in line]
            self.assertTrue(aapl_row and "188.75" in aapl_row[0], screen)  # bid, ask and last on one row

            since = sim.stats()["seq"]
            sim.ctl("reset 1")
            tui.wait_for(lambda s: "RECONNECTING" in header(s), 15, "RECONNECTING")
            tui.wait_for(lambda s: "LIVE DATA" in header(s), 60, "live data after the reset")
            deadline = time.monotonic() + 10
            while not sim.records("REQ_MKT_DATA", since) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(sim.records("REQ_MKT_DATA", since))
            self.assertEqual(sim.records("PLACE_ORDER"), [])

            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)


class WatchOrdersAsTheGatewaysSendThem(unittest.TestCase):
    """Orders a real platform sends that the other sessions do not show: orders entered in TWS
    (order id 0), stop prices, and DXtrade orders without legs (signed quantity); and the
    screen's word when the login is not stored. The three sessions run at the same time."""

    def test_sessions(self):
        run_parallel([self.tws_orders, self.orders_without_legs, self.without_credentials], workers=3)

    def tws_orders(self):
        # 100 columns: the panels stack, so the orders panel is wide enough for the Id column.
        with IbSim(scenario="tws-orders") as sim, TmuxWatch(ib_config(sim.address), width=100) as tui:
            screen = tui.wait_for(lambda s: "LIVE DATA" in header(s) and "TWS:1300000002" in s, 30,
                                  "the orders entered in TWS")
            rows = {line.split()[0]: line for line in screen.splitlines() if "WORKING" in line or "PENDING" in line}
            self.assertRegex(rows["SPY"], r"SELL\s+STOP_MARKET\s+2\s+0\.00\s+540\.00\s+WORKING")  # TWS: limit 0.0
            self.assertRegex(rows["MSFT"], r"BUY\s+STOP_LIMIT\s+10\s+421\.00\s+420\.00\s+PENDING.*TWS:1300000001")
            # c on an order entered in TWS: said plainly, no question, nothing sent.
            tui.send("Tab", "Down", "Down", "c")
            tui.wait_text("order TWS:1300000001 was entered in TWS")
            self.assertNotIn("[y/N]", tui.screen())
            # x: the question counts only the API orders; the others are named in the log.
            tui.send("x")
            tui.wait_text("Cancel all 2 working orders?")
            tui.send("y")
            wait_until(lambda: len(sim.records("CANCEL_ORDER")) >= 2)
            tui.wait_text("order TWS:1300000002 was entered in TWS")
            time.sleep(0.5)
            self.assertEqual(sorted(int(r["fields"][1]) for r in sim.records("CANCEL_ORDER")), [21, 22])
            self.assertEqual(sim.records("REQ_GLOBAL_CANCEL"), [])
            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)

    def orders_without_legs(self):
        with DxSim(scenario="without-legs") as sim, TmuxWatch(dx_config(sim.url)) as tui:
            screen = tui.wait_for(lambda s: "LIVE DATA" in header(s) and "22.50" in s, 40, "the orders")
            tsla = next(line for line in screen.splitlines() if "TSLA" in line and "LIMIT" in line)
            self.assertRegex(tsla, r"TSLA\s+SELL\s+LIMIT\s+3\s+180\.00\s+-\s+WORKING")
            spy = next(line for line in screen.splitlines() if "STOP_MARKET" in line)
            self.assertRegex(spy, r"SPY\s+SELL\s+STOP_MARKET\s+5\s+-\s+500\.00\s+WORKING")
            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)

    def without_credentials(self):
        # The config holds no login and the private keyring is empty: the connection fails.
        config = "\n".join(line for line in dx_config("http://127.0.0.1:9").splitlines()
                           if not line.startswith(("username", "password")))
        with TmuxWatch(config) as tui:
            self.assertEqual(tui.exit_status(), 1)
            screen = tui.screen()
            lines = [line for line in screen.splitlines() if line.strip()]
            # The first line may wrap on the screen; the hint comes after it, last.
            self.assertIn("Connection failed: ", screen)
            self.assertIn("Failed to load username from keyring: ", screen)
            self.assertEqual(lines[-1], "Run `tollvane-cli login` to store the login name and password.")


if __name__ == "__main__":
    unittest.main()
