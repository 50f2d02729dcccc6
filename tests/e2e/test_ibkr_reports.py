"""tollvane-cli's reports and connection failures with broker_type = "ibkr", against the IB
gateway simulator: the snapshot of the chosen account, the account choice, the live-account
guard (checked in the simulator's recordings: nothing about the account was asked for), and
the error texts with their hints."""

import json
import unittest

import support_path  # noqa: F401  (tests/support on the module path)
from closed_port import closed_port
from ibsim_harness import BASE_URL, IbSim, run_cli, run_parallel

# What the default scenario's paper account DU1234567 looks like in the reports. The open
# P&L is the last UnrealizedPnL row of the ledger (BASE comes last).
STATUS_DU = (
    "=== Account Status ===\n"
    "Account:  DU1234567 (DU1234567)\n"
    "Type:     Paper\n"
    "Currency: USD\n"
    "\n"
    "--- Metrics ---\n"
    "Equity:            1010000.00\n"
    "Cash Balance:       850000.00\n"
    "Available Funds:    969413.58\n"
    "Open P&L:             5201.23\n"
    "Initial Margin:      40586.42\n"
    "\n"
    "Positions: 3\n"
    "Orders:    2\n"
)

# TSLA (quantity 0) and NVDA (another account) are left out.
POSITIONS_DU = (
    "Symbol          Qty         Cost   Cost Basis\n"
    + "-" * 46 + "\n"
    "AAPL          100.0     15025.00       150.25\n"
    "MSFT          -20.0      6210.00       310.50\n"
    "SPY             2.5      1250.31       500.12\n"
)

# The paper account's open orders: the gateway also lists order 13 of the live account
# U7654321 (one login, two accounts), which is not shown. IB orders have no legs, so Qty and
# Price are the order's own quantity and limit price.
# Order 11's status arrived before it (WORKING), 12's after it (its own state, PENDING).
ORDERS_DU = (
    "Symbol       Side     Type      Qty      Price     Status\n"
    + "-" * 58 + "\n"
    "AAPL          BUY    LIMIT     50.0     140.00    WORKING\n"
    "MSFT         SELL    LIMIT     10.0     450.00    PENDING\n"
)

# The live account's one order (no ORDER_STATUS at all: its own state Submitted, WORKING; a
# stop order has no limit price: 0.00).
ORDERS_U = (
    "Symbol       Side     Type      Qty      Price     Status\n"
    + "-" * 58 + "\n"
    "NVDA         SELL STOP_MARKET      5.0       0.00    WORKING\n"
)

# The paper account's limit orders and a market order, which has no limit price.
ORDERS_WITH_MARKET = (
    "Symbol       Side     Type      Qty      Price     Status\n"
    + "-" * 58 + "\n"
    "AAPL          BUY    LIMIT     50.0     140.00    WORKING\n"
    "MSFT         SELL    LIMIT     10.0     450.00    PENDING\n"
    "SPY           BUY   MARKET     25.0       0.00    PENDING\n"
)

ACCOUNTS_DU = (
    "=== Accounts ===\n"
    "  DU1234567 (DU1234567) - Paper  *\n"
    "  U7654321 (U7654321) - Live \n"
)

GUARD_U = ("Connection failed: live account guard: account U7654321 is not a paper account "
           "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.")

NOT_RUNNING_HINT = " \u2014 is TWS/Gateway running and accepting API connections?"
REJECTED_HINT = (" \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
                 "failed). Check that TWS is running and API connections are enabled.")

# Requests that ask about an account: none may reach the gateway before the guard passed.
ACCOUNT_REQUESTS = {"REQ_POSITIONS", "REQ_ALL_OPEN_ORDERS", "REQ_OPEN_ORDERS", "REQ_ACCOUNT_SUMMARY", "REQ_PNL"}

sims = {}
runs = {}


def setUpModule():
    sims["default"] = IbSim()
    sims["sv187"] = IbSim(server_version=187)
    sims["live-only"] = IbSim(scenario="live-only")
    sims["guard"] = IbSim()
    sims["market-order"] = IbSim(scenario="market-order")
    sims["no-accounts"] = IbSim(scenario="no-accounts")
    sims["empty"] = IbSim(scenario="empty-paper")
    sims["duplicate"] = IbSim(faults=["duplicate-client-id"])
    sims["refuse"] = IbSim(faults=["refuse"])
    sims["bad-version"] = IbSim(faults=["bad-version=201"])
    default = sims["default"].address
    port = closed_port()
    # Runs against one simulator at the same time need client ids of their own (the gateway
    # refuses a client id that an open connection uses); the status run keeps the default.
    jobs = {"status": lambda: run_cli(default, "status")}
    for command, client_id in (("positions", 2101), ("orders", 2102), ("accounts", 2103)):
        jobs[command] = lambda c=command, i=client_id: run_cli(default, c, client_id=i)
    jobs.update({
        "sv187": lambda: run_cli(sims["sv187"].address, "status"),
        "orders-market": lambda: run_cli(sims["market-order"].address, "orders"),
        "live-allowed": lambda: run_cli(default, "status", account_id="U7654321", allow_live=True, client_id=7),
        "orders-live": lambda: run_cli(default, "orders", account_id="U7654321", allow_live=True, client_id=2105),
        "not-managed-option": lambda: run_cli(default, "--account", "DU0000001", "accounts", client_id=2108),
        "orders-json": lambda: run_cli(default, "--json", "orders", client_id=2106),
        "status-json": lambda: run_cli(default, "--json", "status", client_id=2107),
        "not-managed": lambda: run_cli(default, "accounts", account_id="DU0000000", client_id=2104),
        "live-only": lambda: run_cli(sims["live-only"].address, "status"),
        "guard": lambda: run_cli(sims["guard"].address, "positions", account_id="U7654321"),
        "no-accounts": lambda: run_cli(sims["no-accounts"].address, "status"),
        "empty": lambda: run_cli(sims["empty"].address, "status"),
        "nothing-listening": lambda: run_cli(f"127.0.0.1:{port}", "status"),
        "duplicate": lambda: run_cli(sims["duplicate"].address, "status", client_id=31),
        "refuse": lambda: run_cli(sims["refuse"].address, "status"),
        "bad-version": lambda: run_cli(sims["bad-version"].address, "status"),
    })
    runs["port"] = port
    results = run_parallel(jobs.values())
    runs.update(zip(jobs.keys(), results))


def tearDownModule():
    for sim in sims.values():
        sim.stop()


class IbkrReportsTest(unittest.TestCase):
    def ok(self, name: str, expected_stdout: str, sim: str = "default", client_id: int = 2001,
           server_version: int = 200):
        run = runs[name]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.stdout, expected_stdout, run.describe())
        self.assertEqual(run.stderr_lines(), [
            f"Connecting to {BASE_URL}...",
            f"[ibkr] connecting to {sims[sim].address} with client_id={client_id}",
            f"[ibkr] connected successfully (server_version={server_version})",
        ], run.describe())

    def failed(self, name: str, last_line: str):
        run = runs[name]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr_lines()[-1], last_line, run.describe())

    def test_status(self):
        self.ok("status", STATUS_DU)

    def test_positions(self):
        self.ok("positions", POSITIONS_DU, client_id=2101)

    def test_orders(self):
        self.ok("orders", ORDERS_DU, client_id=2102)
        self.ok("orders-market", ORDERS_WITH_MARKET, sim="market-order")

    def test_orders_of_the_other_account_of_the_login_are_left_out(self):
        # REQ_ALL_OPEN_ORDERS answers with the orders of every account of the login.
        self.ok("orders-live", ORDERS_U, client_id=2105)
        orders = json.loads(runs["orders-json"].stdout)
        self.assertEqual([(o["instrument"], o["account"]) for o in orders],
                         [("AAPL", "DU1234567"), ("MSFT", "DU1234567")], runs["orders-json"].describe())
        status = json.loads(runs["status-json"].stdout)
        self.assertEqual(status["orders"], 2, runs["status-json"].describe())

    def test_accounts(self):
        self.ok("accounts", ACCOUNTS_DU, client_id=2103)

    def test_server_version_187(self):
        self.ok("sv187", STATUS_DU, sim="sv187", server_version=187)
        handshake = sims["sv187"].records("HANDSHAKE")[0]
        self.assertEqual(handshake["fields"], ["v187..200"])

    def test_configured_managed_live_account_with_allow_live(self):
        run = runs["live-allowed"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn("Account:  U7654321 (U7654321)\nType:     Live\n", run.stdout)
        self.assertIn("Positions: 1\n", run.stdout)
        self.assertIn("[ibkr] connecting to %s with client_id=7" % sims["default"].address, run.stderr)
        started = [r for r in sims["default"].records("START_API") if r["fields"][2] == "7"]
        self.assertEqual(len(started), 1)

    def test_configured_account_that_is_not_managed_is_named(self):
        for name, account in (("not-managed", "DU0000000"), ("not-managed-option", "DU0000001")):
            with self.subTest(name):
                run = runs[name]
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(run.stdout, ACCOUNTS_DU)
                self.assertIn(f"[connect] configured account {account} is not among this login's accounts "
                              "(DU1234567, U7654321); showing DU1234567", run.stderr_lines(), run.describe())

    def test_live_account_guard_before_any_account_request(self):
        for name, sim in (("live-only", "live-only"), ("guard", "guard")):
            with self.subTest(name):
                self.failed(name, GUARD_U)
                names = {r["name"] for r in sims[sim].records()}
                self.assertIn("REQ_MANAGED_ACCTS", names)
                self.assertFalse(names & ACCOUNT_REQUESTS, names)

    def test_no_managed_accounts(self):
        self.failed("no-accounts", "Connection failed: config error: No managed accounts returned by TWS")

    def test_account_without_data_has_only_the_accounts(self):
        run = runs["empty"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.stdout, (
            "=== Account Status ===\n"
            "Account:  DU5550001 (DU5550001)\n"
            "Type:     Paper\n"
            "Currency: USD\n"
            "\n"
            "Positions: 0\n"
            "Orders:    0\n"))

    def test_nothing_listening_gives_the_not_running_hint(self):
        port = runs["port"]
        run = runs["nothing-listening"]
        self.assertEqual(run.returncode, 1, run.describe())
        last = run.stderr_lines()[-1]
        self.assertTrue(last.startswith(
            f"Connection failed: config error: Failed to connect to TWS/Gateway at 127.0.0.1:{port} "
            f"(client_id=2001): "), last)
        self.assertIn("Connection refused", last)
        self.assertTrue(last.endswith(NOT_RUNNING_HINT), last)

    def test_duplicate_client_id_names_the_gateways_refusal(self):
        # The gateway says why (error 326) before it closes: the client's text carries the
        # reason itself, and names the setting that chooses another id.
        run = runs["duplicate"]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertEqual(run.stderr_lines()[-1],
                         f"Connection failed: config error: Failed to connect to TWS/Gateway at "
                         f"{sims['duplicate'].address} (client_id=31): TWS error 326: Unable to connect as the "
                         "client id is already in use. Retry with a unique client id. \u2014 another program (or a running "
                         "`tollvane-cli watch`) is connected with this client id: close it, or set another number as "
                         "client_id in the [broker] section of the configuration.")

    def test_connection_closed_at_once_gives_the_rejected_hint(self):
        last = runs["refuse"].stderr_lines()[-1]
        self.assertTrue(last.endswith(REJECTED_HINT), runs["refuse"].describe())

    def test_server_version_out_of_range_is_refused_without_hint(self):
        run = runs["bad-version"]
        self.assertEqual(run.returncode, 1, run.describe())
        last = run.stderr_lines()[-1]
        self.assertTrue(last.startswith("Connection failed: config error: Failed to connect to TWS/Gateway at "), last)
        self.assertIn("201", last)
        self.assertFalse(last.endswith("enabled.") or last.endswith("connections?"), last)

    def test_report_commands_ask_for_nothing_after_the_snapshot(self):
        names = {r["name"] for r in sims["default"].records()}
        self.assertFalse(names & {"PLACE_ORDER", "CANCEL_ORDER", "REQ_MATCHING_SYMBOLS", "REQ_CONTRACT_DATA"}, names)


if __name__ == "__main__":
    unittest.main()
