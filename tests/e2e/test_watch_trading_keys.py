"""`tollvane-cli watch` in tmux: the ticket's review shows the broker's check before anything
is sent and takes stop and stop-limit orders; closing a whole position cancels its closing
orders first; arming asks; the cancel question names size and price; `c` on a position; the
equity line after an account switch; the labelled P&L figures; the change column before a move;
the key map at 120 columns. The sessions run at the same time, each with its own simulator.
"""

import json
import re
import time
import unittest

from dxsim_harness import DxSim, LOGIN, PASSWORD, run_parallel
from ibsim_harness import BASE_URL, IbSim
from tmux_harness import TmuxWatch

PRECHECK = "/api/prospectiveMetrics/orders/single"


def dx_config(url: str, extra: str = "") -> str:
    return "\n".join([
        "[broker]", f"base_url = {json.dumps(url)}", f"username = {json.dumps(LOGIN)}",
        f"password = {json.dumps(PASSWORD)}",
        "", "[account]", "allow_live = false",
        "", "[tui]", "refresh_ms = 50", 'watchlist = ["MSFT"]', "", extra,
    ])


def ib_config(address: str) -> str:
    return "\n".join([
        "[broker]", 'broker_type = "ibkr"', f"base_url = {json.dumps(BASE_URL)}",
        f"gateway_address = {json.dumps(address)}",
        "", "[account]", 'id = "DU1234567"', "allow_live = false",
        "", "[tui]", "refresh_ms = 50", "",
    ])


def header(screen: str) -> str:
    return screen.splitlines()[0] if screen else ""


def wait_until(condition, timeout: float = 15) -> None:
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.1)


def placed(sim: DxSim) -> list:
    return [json.loads(r["body"]) for r in sim.requests(kind="http", path="/api/orders/single")]


def live(tui: TmuxWatch, needle: str = "411.18") -> str:
    return tui.wait_for(lambda s: "LIVE DATA" in header(s) and needle in s, 40, "the first snapshot")


def push_quote(sim: DxSim, symbol: str, bid: float, ask: float) -> None:
    sim.push("QUOTE", [{"symbol": symbol, "bid": bid, "ask": ask, "markPrice": round((bid + ask) / 2, 4),
                        "date": int(time.time() * 1000)}])


class WatchTradingKeys(unittest.TestCase):
    def test_sessions(self):
        run_parallel([self.dx_ticket_checks_first, self.dx_close_cancels_closing_orders,
                      self.dx_switch_labels_and_keys, self.dx_key_map_at_120_columns,
                      self.ib_ticket_what_if, self.ib_close_cancels_closing_orders], workers=6)

    def dx_ticket_checks_first(self):
        with DxSim() as sim, TmuxWatch(dx_config(sim.url)) as tui:
            live(tui)
            push_quote(sim, "AAPL", 189.50, 189.54)
            tui.wait_text("189.54")
            # b: the review shows the platform's pre-check; nothing is placed before Enter.
            tui.send("b")
            tui.wait_text("Time in force")
            tui.send("Enter")
            screen = tui.wait_text("Broker check:  accepted")
            self.assertIn("Send BUY 1 AAPL LIMIT 189.54 DAY?", screen)
            self.assertIn("Resulting buying power: 192652.06", screen)  # what `buy` previews
            self.assertEqual(len(sim.requests(kind="http", path=PRECHECK)), 1)
            self.assertEqual(placed(sim), [])
            tui.send("Enter")
            wait_until(lambda: placed(sim))
            self.assertEqual([(o["orderSide"], o["quantity"], o["limitPrice"]) for o in placed(sim)],
                             [("BUY", 1, 189.54)])

            # A refused check is shown with the platform's reason; Esc leaves, nothing is sent.
            tui.send("b")
            tui.wait_text("Time in force")
            tui.send("BSpace", "9", "9", "9", "9", "Enter")
            screen = tui.wait_text("Broker check:  REFUSED:")
            # The platform's whole answer, wrapped inside the ticket.
            ticket = " ".join(line.split("│")[1].strip() for line in screen.splitlines() if line.count("│") == 2)
            self.assertIn("INSUFFICIENT_BUYING_POWER", ticket)
            self.assertIn("Insufficient buying power: the order needs", ticket)
            self.assertIn("Enter send anyway", screen)
            tui.send("Escape", "Escape")
            tui.wait_for(lambda s: "Broker check" not in s, 5, "the ticket closed")
            self.assertEqual(len(placed(sim)), 1)

            # s: a stop-limit sell, the limit prefilled at the bid, the stop typed.
            tui.send("s")
            tui.wait_text("Time in force")
            tui.send("Down", "Right", "Right")
            tui.wait_text("< STOP_LIMIT >")
            tui.send("Down", "Down", "1", "8", "9", "Enter")
            screen = tui.wait_text("Send SELL 1 AAPL STOP_LIMIT 189.5 STOP 189 DAY?")
            tui.wait_text("Broker check:  accepted")
            tui.send("Enter")
            wait_until(lambda: len(placed(sim)) == 2)
            stop_limit = placed(sim)[1]
            self.assertEqual((stop_limit["orderSide"], stop_limit["orderType"], stop_limit["limitPrice"],
                              stop_limit["stopPrice"]), ("SELL", "STOP_LIMIT", 189.5, 189))
            prechecked = [json.loads(r["body"]) for r in sim.requests(kind="http", path=PRECHECK)]
            self.assertEqual(prechecked[-1]["orderType"], "STOP_LIMIT")
            # Checked once, at the review: sending does not check the order again.
            self.assertEqual(sum(p["orderType"] == "STOP_LIMIT" for p in prechecked), 1)
            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)

    def dx_close_cancels_closing_orders(self):
        with DxSim() as sim, TmuxWatch(dx_config(sim.url)) as tui:
            live(tui)
            # Arming asks; anything but y leaves the hotkeys SAFE.
            tui.send("a")
            tui.wait_text("Arm the hotkeys?")
            tui.send("n")
            tui.wait_text("hotkeys stay SAFE")
            self.assertIn("SAFE", header(tui.screen()))
            tui.send("a")
            tui.wait_text("Arm the hotkeys?")
            tui.send("y")
            tui.wait_for(lambda s: "ARMED" in header(s), 5, "ARMED")
            push_quote(sim, "AAPL", 189.50, 189.54)  # the hotkeys want a fresh quote
            tui.wait_text("189.54")

            # Shift+C: a closing SELL 50 LIMIT at the bid, which stays working.
            tui.send("C")
            wait_until(lambda: placed(sim))
            closing = placed(sim)[0]
            self.assertEqual((closing["orderSide"], closing["quantity"], closing["legs"][0]["positionEffect"]),
                             ("SELL", -50, "CLOSING"))  # the wire signs a sell
            # A hotkey's order goes out as the platform's web client sends one: its pre-check of
            # the very same body first, then the order, once.
            prechecks = sim.requests(kind="http", path=PRECHECK)
            orders = sim.requests(kind="http", path="/api/orders/single")
            self.assertEqual([p["body"] for p in prechecks], [o["body"] for o in orders])
            self.assertLess(prechecks[0]["seq"], orders[0]["seq"])
            screen = tui.wait_for(lambda s: re.search(r"AAPL\s+SELL\s+LIMIT\s+50\s+189\.50", s), 10,
                                  "the closing order working")
            closing_id = next(o["orderChainId"] for o in sim.state()["world"]["orders"]["10001"]
                              if o["status"] == "WORKING" and o["quantity"] == -50)

            # SAFE, Shift+X says what it would cancel and send, and sends nothing.
            tui.send("a")
            tui.wait_for(lambda s: "SAFE" in header(s), 5, "SAFE")
            push_quote(sim, "AAPL", 189.52, 189.56)
            tui.wait_text("189.56")
            tui.send("X")
            screen = tui.wait_text("SAFE hotkey Shift+X (close_position): would send close AAPL (position PC-10001-AAPL)")
            self.assertIn(f"SAFE hotkey Shift+X (close_position): would first cancel closing order {closing_id} SELL 50 "
                          "AAPL LIMIT 189.5", screen)
            self.assertEqual(sim.requests(kind="http", path="/api/orders/cancel"), [])

            # ARMED, Shift+X: the closing order is cancelled, then the position closed; the BUY stays.
            tui.send("a")
            tui.wait_text("Arm the hotkeys?")
            tui.send("y")
            tui.wait_for(lambda s: "ARMED" in header(s), 5, "ARMED again")
            push_quote(sim, "AAPL", 189.53, 189.57)
            tui.wait_text("189.57")
            tui.send("X")
            wait_until(lambda: sim.requests(kind="http", path="/api/positions/close"))
            screen = tui.wait_text("sent close AAPL")
            self.assertIn(f"cancelling closing order {closing_id} SELL 50 AAPL LIMIT 189.5 before closing the "
                          "position", screen)
            cancels = sim.requests(kind="http", path="/api/orders/cancel")
            closes = sim.requests(kind="http", path="/api/positions/close")
            self.assertEqual([c["query"] for c in cancels], [f"accountId=10001&orderChainId={closing_id}"])
            self.assertEqual(len(closes), 1)
            self.assertLess(cancels[0]["seq"], closes[0]["seq"])
            self.assertEqual(json.loads(closes[0]["body"])["positionKey"]["positionCode"], "PC-10001-AAPL")
            working = [o for o in sim.state()["world"]["orders"]["10001"] if o["status"] == "WORKING"]
            self.assertTrue(any(o["quantity"] == 10 for o in working), working)  # the BUY 10 LIMIT 185
            self.assertFalse(any(o["quantity"] == -50 for o in working), working)
            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)

    def dx_switch_labels_and_keys(self):
        with DxSim() as sim, TmuxWatch(dx_config(sim.url)) as tui:
            screen = live(tui)
            # Both P&L figures say where they come from; no change before a price moved.
            self.assertIn("Open P&L (broker) +1,234.50", screen)
            self.assertIn("P&L (quotes)", screen)
            msft = next(line for line in screen.splitlines() if re.search(r"MSFT\s+411\.18", line))
            self.assertRegex(msft, r"411\.20\s+-(\s|$)")
            self.assertNotIn("+0.00", msft)

            # c on a position: the question names the symbol's working order, size and price.
            tui.send("c")
            tui.wait_text("Cancel order 880001 BUY 10 AAPL LIMIT 185?")
            tui.send("n")
            tui.wait_text("nothing sent")
            self.assertEqual(sim.requests(kind="http", path="/api/orders/cancel"), [])

            # The account list moves with j/k; the equity line starts again on the new account.
            tui.send("A")
            tui.wait_text("DEMO10002")
            tui.send("j", "j", "k", "Enter")
            screen = tui.wait_for(lambda s: "10002 (DEMO10002)" in header(s) and "LIVE DATA" in header(s), 40,
                                  "the switched account")
            tui.wait_text("10,250.00")
            screen = tui.screen()
            self.assertNotIn("this session", screen)
            self.assertNotIn("92,095.67", screen)
            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)

    def dx_key_map_at_120_columns(self):
        # A hotkey on a built-in key makes the longest line of the key map.
        hotkeys = "\n".join(['[[hotkeys]]', 'key = "c"', 'action = "close_half"', ""])
        with DxSim() as sim, TmuxWatch(dx_config(sim.url, hotkeys), width=120) as tui:
            live(tui)
            tui.send("?")
            screen = tui.wait_text("Keys (any key closes)")
            self.assertIn("cancel the selected order, or the selected symbol's orders (asks y/n) (taken by a hotkey below)",
                          screen)
            self.assertIn("close half the position at a marketable limit (wins over the built-in key)", screen)
            tui.send("q")  # closes the key map
            tui.wait_for(lambda s: "Keys (any key closes)" not in s, 5, "the key map closed")
            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)

    def ib_ticket_what_if(self):
        with IbSim(quote_interval=0) as sim, TmuxWatch(ib_config(sim.address)) as tui:
            # The ticket takes its limit price from AAPL's quote: wait for it as well.
            tui.wait_for(lambda s: "LIVE DATA" in header(s) and "MSFT" in s and "201.94" in s, 30,
                         "the first snapshot and AAPL's quote")
            tui.send("b")
            tui.wait_text("Time in force")
            tui.send("Up", "Left")  # time in force: DAY -> FOK, which must reach the gateway as FOK
            tui.wait_text("< FOK >")
            tui.send("Enter")
            screen = tui.wait_text("Broker check:  accepted")
            what_ifs = sim.records("PLACE_ORDER")
            self.assertEqual(len(what_ifs), 1)  # the what-if, no order
            booked_before = {o["order_id"] for o in sim.ctl("orders")["orders"]}
            self.assertIn("Send BUY 1", screen)
            tui.send("Enter")
            wait_until(lambda: len({o["order_id"] for o in sim.ctl("orders")["orders"]} - booked_before) == 1)
            new = [o for o in sim.ctl("orders")["orders"] if o["order_id"] not in booked_before]
            self.assertEqual(len(new), 1, new)
            self.assertEqual(new[0]["tif"], "FOK")
            self.assertEqual(len(sim.records("PLACE_ORDER")), 2)  # the what-if, then the order once
            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)

    def ib_close_cancels_closing_orders(self):
        with IbSim() as sim, TmuxWatch(ib_config(sim.address)) as tui:
            tui.wait_for(lambda s: "LIVE DATA" in header(s) and "MSFT" in s, 30, "the first snapshot")
            booked = {o["order_id"] for o in sim.ctl("orders")["orders"]}
            # A closing SELL 1 AAPL LIMIT 999 through the ticket; it stays working.
            tui.send("s")
            tui.wait_text("Time in force")
            tui.send("Down", "Down", *["BSpace"] * 10, "9", "9", "9", "Enter")
            tui.wait_text("Send SELL 1 AAPL LIMIT 999 DAY?")
            tui.wait_text("Broker check:  accepted")
            tui.send("Enter")
            wait_until(lambda: {o["order_id"] for o in sim.ctl("orders")["orders"]} - booked)
            (closing_id,) = {o["order_id"] for o in sim.ctl("orders")["orders"]} - booked
            tui.wait_text("999.00")

            tui.send("a")
            tui.wait_text("Arm the hotkeys?")
            tui.send("y")
            tui.wait_for(lambda s: "ARMED" in header(s), 5, "ARMED")
            since = sim.stats()["seq"] + 1  # records(since) starts at that record itself
            tui.send("X")  # close_position: an opposite market order on IB
            wait_until(lambda: sim.records("CANCEL_ORDER", since) and sim.records("PLACE_ORDER", since))
            screen = tui.wait_text("sent SELL 100 AAPL MARKET DAY")
            self.assertIn(f"cancelling closing order {closing_id} SELL 1 AAPL LIMIT 999 before closing the position",
                          screen)
            cancels = sim.records("CANCEL_ORDER", since)
            sent = sim.records("PLACE_ORDER", since)
            self.assertEqual([int(r["fields"][1]) for r in cancels], [closing_id])
            self.assertEqual(len(sent), 1, sent)
            self.assertLess(cancels[0]["seq"], sent[0]["seq"])
            orders = {o["order_id"]: o for o in sim.ctl("orders")["orders"]}
            self.assertEqual(orders[closing_id]["status"], "Cancelled")
            close = orders[int(sent[0]["fields"][1])]
            self.assertEqual((close["action"], close["quantity"], close["order_type"]), ("SELL", "100", "MKT"))
            self.assertNotEqual(orders[11]["status"], "Cancelled")  # the BUY 50 adds to the position
            tui.send("q")
            self.assertEqual(tui.exit_status(), 0)


if __name__ == "__main__":
    unittest.main()
