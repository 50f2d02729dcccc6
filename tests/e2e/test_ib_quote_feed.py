"""`quotes` against the IB gateway simulator: what a line shows as the gateway's ticks come in
one value at a time, and what the stream does when the gateway loses its link to IB (notices
1100, 1101, 1102) or goes through its nightly reset. One-shot commands run while the link is
down end with the notice's code.

Each behaviour has a simulator of its own where the gateway's state (its link, a reset) would
reach the others; a driver runs beside each stream and acts on the gateway once the stream's
request has arrived.
"""

import json
import re
import time
import unittest

import ibsim_harness
from ibsim_harness import IbSim

SIDE = r"(\S+) × (\S+)"
QUOTE_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)  (\S+) +" + SIDE + " +" + SIDE + " +" + SIDE + "$")
LOST = "Connectivity between IB and Trader Workstation has been lost."
BACK_DATA_LOST = "Connectivity between IB and Trader Workstation has been restored - data lost."
BACK_DATA_KEPT = "Connectivity between IB and Trader Workstation has been restored - data maintained."

books = None    # quote changes only through the control port
link = None     # 1100 / 1101 / 1102 under a running stream
restart = None  # the nightly reset under a running stream
runs = {}


def ok(sim: IbSim, command: str) -> dict:
    answer = sim.ctl(command)
    assert answer["ok"], (command, answer)
    return answer


def market_data_requests(sim: IbSim, symbol: str) -> list:
    return [r for r in sim.records("REQ_MKT_DATA") if r["fields"][4] == symbol]


def wait_for_requests(sim: IbSim, symbol: str, count: int, timeout: float = 20) -> list:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = market_data_requests(sim, symbol)
        if len(found) >= count:
            return found
        time.sleep(0.05)
    raise AssertionError(f"{count} REQ_MKT_DATA for {symbol} did not arrive: {market_data_requests(sim, symbol)}")


def drive_books():
    """Once both streams run: a size on its own (no line), then a new bid (a line)."""
    wait_for_requests(books, "AAPL", 1)
    wait_for_requests(books, "MSFT", 1)
    time.sleep(0.5)  # the opening books are printed
    for symbol in ("AAPL", "MSFT"):
        ok(books, f"quote {symbol} ask_size=700")
        ok(books, f"quote {symbol} bid=199.5")


def drive_link():
    """Lost, back with the data lost (the stream must be asked for again), lost, back with the
    data kept (nothing to ask for)."""
    wait_for_requests(link, "AAPL", 1)
    time.sleep(0.5)
    ok(link, "connectivity 1100")
    ok(link, "quote AAPL bid=150.25")  # not sent: the link is down
    time.sleep(0.3)
    ok(link, "connectivity 1101")
    wait_for_requests(link, "AAPL", 2)
    time.sleep(0.3)
    ok(link, "quote AAPL bid=151.25")
    time.sleep(0.3)
    ok(link, "connectivity 1100")
    time.sleep(0.3)
    ok(link, "connectivity 1102")
    time.sleep(0.3)
    ok(link, "quote AAPL bid=152.25")


def drive_restart():
    wait_for_requests(restart, "AAPL", 1)
    time.sleep(0.3)
    ok(restart, "reset 1.5")
    wait_for_requests(restart, "AAPL", 2, timeout=30)
    time.sleep(0.3)
    ok(restart, "quote AAPL bid=160.25")


def setUpModule():
    global books, link, restart
    books = IbSim(quote_interval=0)
    link = IbSim(quote_interval=0)
    restart = IbSim(quote_interval=0)
    jobs = {
        # Three opening lines (bid, ask, last) and the new bid; the lone size and the trade time make none.
        "lines": lambda: ibsim_harness.run_cli(books.address, "quotes", "AAPL", "--count", "4", "--seconds", "15",
                                               client_id=4101),
        "json": lambda: ibsim_harness.run_cli(books.address, "--json", "quotes", "MSFT", "--count", "4",
                                              "--seconds", "15", client_id=4102),
        "drive_books": drive_books,
        "link": lambda: ibsim_harness.run_cli(link.address, "quotes", "AAPL", "--seconds", "6", client_id=4103),
        "drive_link": drive_link,
        "restart": lambda: ibsim_harness.run_cli(restart.address, "quotes", "AAPL", "--seconds", "9",
                                                 client_id=4104),
        "drive_restart": drive_restart,
    }
    results = ibsim_harness.cli_run.run_parallel(list(jobs.values()), workers=len(jobs))
    runs.update(zip(jobs.keys(), results))


def tearDownModule():
    for sim in (books, link, restart):
        if sim is not None:
            sim.stop()


def parse(line: str) -> dict:
    match = QUOTE_LINE.match(line)
    assert match, line
    names = ("time", "symbol", "bid", "bid_size", "ask", "ask_size", "last", "last_size")
    return dict(zip(names, match.groups()))


class EveryLineIsTheWholeBook(unittest.TestCase):
    def test_each_line_shows_bid_ask_and_last_with_their_sizes_after_its_tick(self):
        run = runs["lines"]
        self.assertEqual(run.returncode, 0, run.describe())
        lines = [parse(line) for line in run.stdout.splitlines()]
        self.assertEqual(len(lines), 4, run.describe())
        sides = [(q["bid"], q["bid_size"], q["ask"], q["ask_size"], q["last"], q["last_size"]) for q in lines]
        self.assertEqual(sides, [
            ("201.93", "100", "-", "-", "-", "-"),
            ("201.93", "100", "201.95", "200", "-", "-"),
            ("201.93", "100", "201.95", "200", "201.94", "50"),
            # the ask size that changed alone shows with the next price
            ("199.50", "100", "201.95", "700", "201.94", "50"),
        ])

    def test_json_carries_the_last_trade_time_and_size_on_every_line_after_the_trade(self):
        run = runs["json"]
        self.assertEqual(run.returncode, 0, run.describe())
        quotes = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual(len(quotes), 4, run.describe())
        self.assertEqual([q["bid"] for q in quotes], [415.19, 415.19, 415.19, 199.5])
        self.assertEqual([q["last"] for q in quotes], [None, None, 415.2, 415.2])
        self.assertEqual([q["lastSize"] for q in quotes], [None, None, 50, 50])
        self.assertEqual(quotes[3]["askSize"], 700)
        # The trade time (tick 45) follows the trade's price: it dates the next line.
        self.assertEqual([q["time"] is None for q in quotes], [True, True, True, False])
        self.assertEqual(quotes[3]["time"] % 1000, 0)
        self.assertLess(abs(quotes[3]["time"] / 1000 - time.time()), 120)
        self.assertEqual(set(quotes[0]), {"time", "symbol", "bid", "bidSize", "ask", "askSize", "last",
                                          "lastSize", "delayed"})


class GatewayLinkNotices(unittest.TestCase):
    def test_the_stream_shows_the_loss_and_goes_on(self):
        run = runs["link"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn(f"Quotes paused: {LOST} (code 1100)", run.stderr_lines(), run.describe())
        self.assertIn(f"Quotes resumed: {BACK_DATA_LOST} (code 1101); quotes requested again",
                      run.stderr_lines(), run.describe())
        self.assertIn(f"Quotes resumed: {BACK_DATA_KEPT} (code 1102)", run.stderr_lines(), run.describe())
        bids = [parse(line)["bid"] for line in run.stdout.splitlines()]
        self.assertIn("151.25", bids, run.describe())  # after the request made again
        self.assertEqual(bids[-1], "152.25", run.describe())  # the stream kept through 1102

    def test_market_data_is_requested_again_after_1101_only(self):
        requests = market_data_requests(link, "AAPL")
        self.assertEqual(len(requests), 2, requests)
        self.assertEqual({r["conn"] for r in requests}, {requests[0]["conn"]})  # on the same connection
        notices = [e for e in link.ctl("events")["events"] if e["event"] == "connectivity"]
        self.assertEqual([e["detail"] for e in notices], ["1100", "1101", "1100", "1102"])
        self.assertGreater(requests[1]["seq"], notices[1]["seq"])
        self.assertLess(requests[1]["seq"], notices[2]["seq"])


class NightlyReset(unittest.TestCase):
    def test_the_stream_reconnects_and_asks_for_its_quotes_again(self):
        run = runs["restart"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn("The session ended (the broker closed the quote stream); logging in again.",
                      run.stderr_lines(), run.describe())
        self.assertIn("Logged in again.", run.stderr_lines(), run.describe())
        self.assertEqual(parse(run.stdout.splitlines()[-1])["bid"], "160.25", run.describe())
        requests = market_data_requests(restart, "AAPL")
        self.assertEqual(len(requests), 2, requests)
        self.assertNotEqual(requests[0]["conn"], requests[1]["conn"])
        self.assertEqual(restart.records("PLACE_ORDER"), [])


class OneShotCommandsWhileTheLinkIsDown(unittest.TestCase):
    def test_each_says_which_code_ended_it(self):
        with IbSim(quote_interval=0) as sim:
            ok(sim, "connectivity 1100")
            commands = {
                "instrument": ("instrument", "AAPL"),
                "search": ("search", "AAPL"),
                "positions": ("positions",),
                "cancel": ("cancel", "11", "--yes"),
            }
            jobs = [lambda c=c, i=i: ibsim_harness.run_cli(sim.address, *c, client_id=4200 + i)
                    for i, c in enumerate(commands.values())]
            for name, run in zip(commands, ibsim_harness.run_parallel(jobs)):
                with self.subTest(name):
                    self.assertEqual(run.returncode, 1, run.describe())
                    self.assertIn(f"TWS error 1100: {LOST}", run.stderr, run.describe())
            self.assertEqual(sim.records("CANCEL_ORDER"), [])  # nothing sent that cannot be answered
            self.assertEqual(sim.records("REQ_CONTRACT_DATA"), [])


if __name__ == "__main__":
    unittest.main()
