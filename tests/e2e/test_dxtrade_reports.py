"""The four reports of tollvane-cli against the DXtrade simulator, over http and https.

The default scenario: after login the platform's current account is the paper account 10001
(no account is configured, so that one is used). Every run of the module starts at once in
setUpModule; the tests then check what each run printed.
"""

import json
import unittest

from dxsim_harness import DxSim, run_cli, run_parallel

STATUS_10001 = """\
=== Account Status ===
Account:  10001 (DEMO10001)
Type:     Paper
Currency: USD

--- Metrics ---
Equity:             102345.67
Cash Balance:        48210.40
Available Funds:     48210.40
Open P&L:             1234.50
Initial Margin:       2510.25

Positions: 3
Orders:    4
"""

# TSLA's position has no symbol of its own; the account state fills it from the instrument list.
POSITIONS_10001 = """\
Symbol          Qty         Cost   Cost Basis
----------------------------------------------
AAPL          100.0     15025.00       150.25
SPY           -20.0     10302.00       515.10
TSLA           15.0      2700.00       180.00
"""

# Side, symbol and time in force come from the platform's order fix-ups (signed quantity,
# instruments map); the price is the first leg's limit, or for an order without one the average
# fill price (the filled market order; the working stop order has neither).
ORDERS_10001 = """\
Symbol       Side     Type      Qty      Price     Status
----------------------------------------------------------
AAPL          BUY    LIMIT     10.0     185.00    WORKING
SPY          SELL STOP_MARKET      5.0       0.00    WORKING
RJCT          BUY    LIMIT     50.0       1.00   REJECTED
MSFT          BUY   MARKET      3.0     410.90  COMPLETED
"""

ACCOUNTS_10001 = """\
=== Accounts ===
  10001 (DEMO10001) - Paper STOCK, ETF *
  10002 (DEMO10002) - Paper STOCK
  20001 (LIVE20001) - Live STOCK, ETF, OPTION
"""

# Scenario without-legs: two more orders come without legs, with the order's own signed quantity;
# the size shows unsigned (the side says the direction). With ids, the stop price shows too;
# --ids lists the working orders (those cancel takes), --ids --all every state.
ORDERS_WITHOUT_LEGS_IDS_ALL = (
    "Id             Symbol       Side     Type      Qty      Price       Stop     Status\n"
    + "-" * 84 + "\n"
    "880001         AAPL          BUY    LIMIT     10.0     185.00          -    WORKING\n"
    "880002         SPY          SELL STOP_MARKET      5.0       0.00     500.00    WORKING\n"
    "880003         RJCT          BUY    LIMIT     50.0       1.00          -   REJECTED\n"
    "880004         MSFT          BUY   MARKET      3.0     410.90          -  COMPLETED\n"
    "880005         TSLA         SELL    LIMIT      3.0     180.00          -    WORKING\n"
    "880006         GME           BUY    LIMIT      7.0      22.50          -    WORKING\n"
)
ORDERS_WITHOUT_LEGS_IDS = "".join(line for line in ORDERS_WITHOUT_LEGS_IDS_ALL.splitlines(keepends=True)
                                  if "REJECTED" not in line and "COMPLETED" not in line)

EXPECTED = {"status": STATUS_10001, "positions": POSITIONS_10001, "orders": ORDERS_10001,
            "accounts": ACCOUNTS_10001}

sims = {}
runs = {}


def setUpModule():
    sims["http"] = DxSim()
    sims["https"] = DxSim(tls=True)
    sims["without-legs"] = DxSim(scenario="without-legs")
    jobs = {}
    for scheme, sim in sims.items():
        for command in EXPECTED:
            jobs[(scheme, command)] = (lambda s=sim, c=command: run_cli(s, c))
    # A base URL written with trailing slashes is used without them.
    jobs[("http", "slashes")] = lambda: run_cli(sims["http"], "status", base_url=sims["http"].url + "//")
    # The Interactive Brokers back end ignores base_url but the progress line still shows it.
    jobs[("none", "ibkr")] = lambda: run_cli(None, "status", base_url="https://trade.example.com",
                                             broker_type="ibkr")
    without_legs = sims["without-legs"]
    jobs[("without-legs", "orders")] = lambda: run_cli(without_legs, "orders")
    jobs[("without-legs", "ids")] = lambda: run_cli(without_legs, "orders", "--ids")
    jobs[("without-legs", "ids-all")] = lambda: run_cli(without_legs, "orders", "--ids", "--all")
    jobs[("without-legs", "json")] = lambda: run_cli(without_legs, "--json", "orders")
    results = run_parallel(jobs.values())
    runs.update(zip(jobs.keys(), results))


def tearDownModule():
    for sim in sims.values():
        sim.stop()


class ReportsTest(unittest.TestCase):
    def check(self, scheme: str, command: str) -> None:
        run = runs[(scheme, command)]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.stdout, EXPECTED[command], run.describe())
        self.assertEqual(run.stderr_lines()[0], f"Connecting to {sims[scheme].url}...", run.describe())

    def test_status_over_http(self):
        self.check("http", "status")

    def test_positions_over_http(self):
        self.check("http", "positions")

    def test_orders_over_http(self):
        self.check("http", "orders")

    def test_accounts_over_http(self):
        self.check("http", "accounts")

    def test_status_over_https(self):
        self.check("https", "status")

    def test_positions_over_https(self):
        self.check("https", "positions")

    def test_orders_over_https(self):
        self.check("https", "orders")

    def test_accounts_over_https(self):
        self.check("https", "accounts")

    def test_orders_without_legs_show_an_unsigned_size(self):
        run = runs[("without-legs", "orders")]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.stdout, ORDERS_10001
                         + "TSLA         SELL    LIMIT      3.0     180.00    WORKING\n"
                         + "GME           BUY    LIMIT      7.0      22.50    WORKING\n")
        run = runs[("without-legs", "ids")]
        self.assertEqual((run.returncode, run.stdout), (0, ORDERS_WITHOUT_LEGS_IDS), run.describe())
        run = runs[("without-legs", "ids-all")]
        self.assertEqual((run.returncode, run.stdout), (0, ORDERS_WITHOUT_LEGS_IDS_ALL), run.describe())
        run = runs[("without-legs", "json")]
        self.assertEqual(run.returncode, 0, run.describe())
        orders = {o["orderId"]: o for o in json.loads(run.stdout)}
        self.assertEqual([(i, orders[i]["side"], orders[i]["quantity"], orders[i]["stopPrice"])
                          for i in ("880002", "880005", "880006")],
                         [("880002", "SELL", 5.0, 500.0), ("880005", "SELL", 3.0, None), ("880006", "BUY", 7.0, None)])
        self.assertEqual({(o["permId"], o["enteredInTws"]) for o in orders.values()}, {(None, False)})

    def test_https_used_tls_for_rest_and_push(self):
        requests = sims["https"].requests(kind="http")
        self.assertTrue(any(r["websocket"] for r in requests), "no push connection was opened")
        self.assertTrue(sims["https"].url.startswith("https://localhost:"))

    def test_trailing_slashes_of_the_base_url_are_dropped(self):
        run = runs[("http", "slashes")]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.stdout, STATUS_10001)
        # The progress line shows the configured value as it stands.
        self.assertEqual(run.stderr_lines()[0], f"Connecting to {sims['http'].url}//...")

    def test_the_report_commands_send_nothing_after_connecting(self):
        # Reports print from the snapshot: no trading request reaches the platform.
        paths = {r["path"] for r in sims["http"].requests(kind="http")}
        self.assertLessEqual(paths, {"/", "/api/auth/login", "/api/accounts/switch", "/client/connector"}, paths)

    def test_the_progress_line_names_the_base_url_for_every_back_end(self):
        # No gateway listens at the default address here, so the run ends at the connection.
        run = runs[("none", "ibkr")]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertEqual(run.stdout, "")
        lines = run.stderr_lines()
        self.assertEqual(lines[0], "Connecting to https://trade.example.com...")
        self.assertTrue(lines[-1].startswith("Connection failed: config error: "), run.describe())

if __name__ == "__main__":
    unittest.main()
