"""search, instrument and quotes against both simulators.

Every run of the module starts at once in setUpModule (each DXtrade connection waits several
seconds by the protocol's design); the tests then check what each run printed and what the
simulators received.
"""

import json
import re
import unittest

from dxsim_harness import LOGIN, PASSWORD, DxSim, run_cli, run_parallel
import ibsim_harness
from ibsim_harness import IbSim

QUOTE_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (\S+) +(\S+ × \S+) +(\S+ × \S+) +(\S+ × \S+)( +\(delayed\))?$")

dx = None
dx_quotes = None
ib = None
runs = {}


def setUpModule():
    global dx, dx_quotes, ib, ib_delayed
    dx = DxSim(faults=["quote-stream=0.2"])
    dx_quotes = DxSim(faults=["quote-stream=0.2"])
    ib = IbSim()
    ib_delayed = IbSim(faults=["no-live-data"])
    jobs = {
        "search": lambda: run_cli(dx, "search", "a"),
        "search_none": lambda: run_cli(dx, "search", "zzzz"),
        "search_json": lambda: run_cli(dx, "--json", "search", "a"),
        "instrument": lambda: run_cli(dx, "instrument", "AAPL"),
        "instrument_json": lambda: run_cli(dx, "--json", "instrument", "AAPL"),
        "instrument_unknown": lambda: run_cli(dx, "instrument", "NOPE"),
        "status_json": lambda: run_cli(dx, "--json", "status"),
        "positions_json": lambda: run_cli(dx, "--json", "positions"),
        "orders_json": lambda: run_cli(dx, "--json", "orders"),
        "accounts_json": lambda: run_cli(dx, "--json", "accounts"),
        "quotes": lambda: run_cli(dx_quotes, "quotes", "AAPL", "SPY", "--count", "3"),
        "quotes_json": lambda: run_cli(dx, "--json", "quotes", "AAPL", "--count", "3"),
        "quotes_seconds": lambda: run_cli(dx, "quotes", "TSLA", "--seconds", "1.5"),
        "quotes_unknown": lambda: run_cli(dx, "quotes", "AAPL", "NOPE", "--count", "1"),
        "ib_search": lambda: ibsim_harness.run_cli(ib.address, "search", "AAPL", client_id=3002),
        "ib_search_json": lambda: ibsim_harness.run_cli(ib.address, "--json", "search", "AAPL", client_id=3003),
        "ib_instrument": lambda: ibsim_harness.run_cli(ib.address, "instrument", "AAPL", client_id=3004),
        # Bounded: a back end without market data would otherwise wait for ever.
        "ib_quotes": lambda: ibsim_harness.run_cli(ib.address, "quotes", "AAPL", "--count", "3", "--seconds", "8", client_id=3006),
        "ib_quotes_delayed": lambda: ibsim_harness.run_cli(ib_delayed.address, "quotes", "AAPL", "--count", "3",
                                                           "--seconds", "8", client_id=3007),
    }
    results = run_parallel(list(jobs.values()), workers=len(jobs))
    runs.update(zip(jobs.keys(), results))


def tearDownModule():
    for sim in (dx, dx_quotes, ib):
        if sim is not None:
            sim.stop()


class NoSecrets(unittest.TestCase):
    def test_no_run_shows_the_login_name_or_password(self):
        def each(run):
            if isinstance(run, dict):
                for step in run.values():
                    yield from each(step)
            else:
                yield run
        for name, run in runs.items():
            for one in each(run):
                for secret in (LOGIN, PASSWORD):
                    self.assertNotIn(secret, one.stdout + one.stderr, name)


class Search(unittest.TestCase):
    def test_matches_form_an_aligned_table(self):
        run = runs["search"]
        self.assertEqual(run.returncode, 0, run.describe())
        lines = run.stdout.splitlines()
        self.assertEqual(re.split(r"  +", lines[0]), ["Symbol", "Description", "Type", "Id"])
        self.assertTrue(set(lines[1]) == {"-"}, lines[1])
        self.assertIn("AAPL    Apple Inc.", run.stdout)
        # Every row starts its Type column at the same place, also after the non-ASCII description.
        column = lines[0].index("Type")
        for row in lines[2:]:
            self.assertEqual(row[column:].split()[0], "STOCK", (row, run.stdout))

    def test_no_match_says_so_and_succeeds(self):
        run = runs["search_none"]
        self.assertEqual((run.returncode, run.stdout), (0, "No matches.\n"), run.describe())

    def test_json_lists_the_suggestions(self):
        rows = json.loads(runs["search_json"].stdout)
        self.assertIn({"symbol": "AAPL", "id": "5001", "type": "STOCK"},
                      [{k: r[k] for k in ("symbol", "id", "type")} for r in rows])

    def test_ib_search_finds_the_contract(self):
        run = runs["ib_search"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn("AAPL", run.stdout.splitlines()[2])
        self.assertIn("265598", run.stdout)
        self.assertEqual(json.loads(runs["ib_search_json"].stdout)[0]["id"], "265598")


class InstrumentDetails(unittest.TestCase):
    def test_block_of_fields(self):
        run = runs["instrument"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertTrue(run.stdout.startswith("=== AAPL ===\nSymbol:       AAPL\nDescription:  Apple Inc.\n"),
                        run.stdout)
        self.assertIn("Id:           5001\n", run.stdout)
        self.assertEqual(json.loads(runs["instrument_json"].stdout)["symbol"], "AAPL")

    def test_unknown_symbol_is_an_error_naming_it(self):
        run = runs["instrument_unknown"]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertIn("NOPE", run.stderr)
        self.assertEqual(run.stdout, "")

    def test_ib_instrument(self):
        run = runs["ib_instrument"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn("Id:           265598\n", run.stdout)


class ReportsAsJson(unittest.TestCase):
    def test_the_four_reports_parse(self):
        status = json.loads(runs["status_json"].stdout)
        self.assertEqual((status["account"]["id"], status["positions"], status["orders"]), ("10001", 3, 4))
        self.assertEqual(status["metrics"]["equity"], 102345.67)
        self.assertEqual([p["symbol"] for p in json.loads(runs["positions_json"].stdout)], ["AAPL", "SPY", "TSLA"])
        self.assertEqual(len(json.loads(runs["orders_json"].stdout)), 4)
        accounts = json.loads(runs["accounts_json"].stdout)
        self.assertEqual([(a["id"], a["live"]) for a in accounts],
                         [("10001", False), ("10002", False), ("20001", True)])


class Quotes(unittest.TestCase):
    def test_count_ends_after_that_many_aligned_lines(self):
        run = runs["quotes"]
        self.assertEqual(run.returncode, 0, run.describe())
        lines = run.stdout.splitlines()
        self.assertEqual(len(lines), 3, run.describe())
        for line in lines:
            self.assertRegex(line, QUOTE_LINE)
            self.assertIn(QUOTE_LINE.match(line).group(1), ("AAPL", "SPY"))

    def test_the_push_connection_is_closed_by_the_client(self):
        closes = dx_quotes.requests(kind="ws_close")
        self.assertTrue(closes, "no push connection was closed")
        self.assertTrue(all(c["by"] == "client" for c in closes), closes)

    def test_json_lines(self):
        run = runs["quotes_json"]
        self.assertEqual(run.returncode, 0, run.describe())
        quotes = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual(len(quotes), 3)
        self.assertEqual({q["symbol"] for q in quotes}, {"AAPL"})
        self.assertTrue(all(q["delayed"] is False for q in quotes))

    def test_seconds_end_the_stream(self):
        run = runs["quotes_seconds"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertGreater(len(run.stdout.splitlines()), 0)
        self.assertTrue(all(QUOTE_LINE.match(line).group(1) == "TSLA" for line in run.stdout.splitlines()))

    def test_unknown_symbol_is_named_and_nothing_is_subscribed(self):
        run = runs["quotes_unknown"]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertIn("Unknown symbol NOPE", run.stderr)
        subscribed = [r["body"] for r in dx.requests(path="/api/marketdata")]
        self.assertFalse(any("NOPE" in body for body in subscribed), subscribed)

    def test_ib_quotes(self):
        run = runs["ib_quotes"]
        self.assertEqual(run.returncode, 0, run.describe())
        lines = run.stdout.splitlines()
        self.assertEqual(len(lines), 3, run.describe())
        for line in lines:
            match = QUOTE_LINE.match(line)
            self.assertIsNotNone(match, line)
            self.assertEqual(match.group(1), "AAPL")
            self.assertIsNone(match.group(5), line)  # live, not delayed

    def test_ib_quotes_fall_back_to_delayed_data(self):
        run = runs["ib_quotes_delayed"]
        self.assertEqual(run.returncode, 0, run.describe())
        lines = run.stdout.splitlines()
        self.assertEqual(len(lines), 3, run.describe())
        self.assertTrue(all(line.endswith("(delayed)") for line in lines), lines)
        types = [r for r in ib_delayed.records("REQ_MARKET_DATA_TYPE")]
        self.assertEqual(len(types), 1, types)


if __name__ == "__main__":
    unittest.main()
