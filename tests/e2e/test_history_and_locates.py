"""history and the short-locate cycle against both simulators.

Every independent run of the module starts at once in setUpModule; each locate cycle
(request, then accept or decline the offer that came back) is one chain of runs in that batch.
"""

import datetime
import json
import re
import unittest
from zoneinfo import ZoneInfo

from dxsim_harness import LOGIN, PASSWORD, DxSim, run_cli, run_parallel
import ibsim_harness
from ibsim_harness import IbSim

dx = None
ib = None
runs = {}

NEW_YORK = ZoneInfo("America/New_York")
# Where the runs of the time-zone cases take place: the zones of the user's machine.
ZONES = ("UTC", "America/New_York", "Asia/Tokyo")
NY_TODAY = datetime.datetime.now(NEW_YORK).date()
NY_PAST_DAY = NY_TODAY - datetime.timedelta(days=5)


def ny_midnight_ms(day: datetime.date) -> int:
    return int(datetime.datetime.combine(day, datetime.time(), NEW_YORK).timestamp() * 1000)


def shown_time(epoch_ms: int, zone: str) -> str:
    """How history shows an instant on a machine in `zone`: local date and time."""
    return datetime.datetime.fromtimestamp(epoch_ms / 1000, ZoneInfo(zone)).strftime("%Y-%m-%d %H:%M:%S")


def locate_then_accept():
    """request, then accept the offer that came back: one run each."""
    steps = {"request": run_cli(dx, "locate", "request", "AAPL", "100")}
    match = re.search(r"^(\S+)  AAPL 100 via \S+: Quoted", steps["request"].stdout, re.M)
    if match:
        steps["accept"] = run_cli(dx, "locate", "accept", match.group(1), "--yes")
    return steps


def locate_then_decline():
    steps = {"request": run_cli(dx, "--json", "locate", "request", "MSFT", "50")}
    lines = [json.loads(line) for line in steps["request"].stdout.splitlines() if line.strip()]
    if lines:
        steps["decline"] = run_cli(dx, "locate", "decline", lines[-1]["id"])
    return steps


def setUpModule():
    global dx, ib
    dx = DxSim()
    ib = IbSim()
    jobs = {
        "history": lambda: run_cli(dx, "history"),
        "history_json": lambda: run_cli(dx, "--json", "history", "--from", "2020-01-01"),
        "history_bad_date": lambda: run_cli(dx, "history", "--from", "2026-13-01"),
        "locate_list": lambda: run_cli(dx, "locate", "list"),
        "locate_list_json": lambda: run_cli(dx, "--json", "locate", "list"),
        "locate_accept": locate_then_accept,
        "locate_decline": locate_then_decline,
        "ib_locate": lambda: ibsim_harness.run_cli(ib.address, "locate", "request", "AAPL", "100", client_id=3101),
        "ib_locate_list": lambda: ibsim_harness.run_cli(ib.address, "locate", "list", client_id=3104),
        "ib_locate_list_json": lambda: ibsim_harness.run_cli(ib.address, "--json", "locate", "list", client_id=3105),
        "ib_locate_accept": lambda: ibsim_harness.run_cli(ib.address, "locate", "accept", "7001", client_id=3106),
        "ib_history": lambda: ibsim_harness.run_cli(ib.address, "history", client_id=3102),
        "ib_history_json": lambda: ibsim_harness.run_cli(ib.address, "--json", "history", client_id=3103),
    }
    # The same New York day asked for on machines in three zones.
    today = NY_TODAY.isoformat()
    for zone in ZONES:
        jobs[f"ib_day_{zone}"] = lambda z=zone: ibsim_harness.run_cli(
            ib.address, "history", "--from", today, "--to", today, client_id=3110 + ZONES.index(z), env={"TZ": z})
        jobs[f"ib_day_json_{zone}"] = lambda z=zone: ibsim_harness.run_cli(
            ib.address, "--json", "history", "--from", today, "--to", today, client_id=3120 + ZONES.index(z),
            env={"TZ": z})
    past = NY_PAST_DAY.isoformat()
    jobs["dx_past_day_tokyo"] = lambda: run_cli(dx, "history", "--from", past, "--to", past, env={"TZ": "Asia/Tokyo"})
    runs.update(zip(jobs.keys(), run_parallel(list(jobs.values()), workers=len(jobs))))


def tearDownModule():
    for sim in (dx, ib):
        if sim is not None:
            sim.stop()


class NoSecrets(unittest.TestCase):
    def test_no_run_shows_the_login_name_or_password(self):
        for name, run in runs.items():
            for one in (run.values() if isinstance(run, dict) else [run]):
                for secret in (LOGIN, PASSWORD):
                    self.assertNotIn(secret, one.stdout + one.stderr, name)


class History(unittest.TestCase):
    def test_todays_orders_as_a_table(self):
        run = runs["history"]
        self.assertEqual(run.returncode, 0, run.describe())
        lines = run.stdout.splitlines()
        self.assertEqual(re.split(r"  +", lines[0]), ["Time", "Symbol", "Side", "Quantity", "Price", "Status"])
        self.assertEqual(len(lines), 2 + 3, run.stdout)
        self.assertIn("COMPLETED", run.stdout)
        posts = dx.requests(path="/api/orders/historyToOrders")
        self.assertTrue(posts)

    def test_json_and_range(self):
        run = runs["history_json"]
        self.assertEqual(run.returncode, 0, run.describe())
        orders = json.loads(run.stdout)
        self.assertEqual(len(orders), 3)
        # The platform's CANCELED is spelled as on IB.
        self.assertEqual({o["status"] for o in orders}, {"COMPLETED", "CANCELLED", "REJECTED"})

    def test_bad_date_is_a_usage_error_before_connecting(self):
        run = runs["history_bad_date"]
        self.assertEqual(run.returncode, 2, run.describe())
        self.assertEqual(run.stderr, 'error: invalid date "2026-13-01" for --from, expected YYYY-MM-DD\n'
                                     "Run with --help for more information.\n")

    def test_ib_history_is_fills_with_commission(self):
        run = runs["ib_history"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn("Commission", run.stdout.splitlines()[0])
        rows = [line for line in run.stdout.splitlines() if line[:4].isdigit()]  # not the header or rule
        self.assertGreaterEqual(len(rows), 1, run.describe())
        self.assertTrue(all("FILLED" in row for row in rows), rows)
        fills = json.loads(runs["ib_history_json"].stdout)
        self.assertEqual(len(fills), len(rows))
        for fill in fills:
            self.assertIsNotNone(fill["commission"], fill)
            self.assertTrue(fill["execId"])


class HistoryDaysAndZones(unittest.TestCase):
    """--from/--to are New York days on both back ends, whatever the machine's zone; IB's
    execution times (which the gateway writes in its own zone, with the zone's id) are instants,
    shown in the machine's local time like DXtrade's."""

    def todays_fills(self) -> list:
        midnight, next_midnight = ny_midnight_ms(NY_TODAY), ny_midnight_ms(NY_TODAY + datetime.timedelta(days=1))
        return [e for e in ib.ctl("executions")["executions"] if midnight <= e["epoch_ms"] < next_midnight]

    def test_ib_fills_of_a_new_york_day_on_machines_in_three_zones(self):
        expected = self.todays_fills()
        self.assertEqual([e["symbol"] for e in expected], ["AAPL", "MSFT"])
        for zone in ZONES:
            with self.subTest(zone):
                run = runs[f"ib_day_{zone}"]
                self.assertEqual(run.returncode, 0, run.describe())
                rows = [line for line in run.stdout.splitlines() if line[:4].isdigit()]
                self.assertEqual([row[:19] for row in rows], [shown_time(e["epoch_ms"], zone) for e in expected],
                                 run.describe())
                self.assertEqual([row.split()[2] for row in rows], ["AAPL", "MSFT"])
                fills = json.loads(runs[f"ib_day_json_{zone}"].stdout)
                self.assertEqual([(f["execId"], f["time"]) for f in fills],
                                 [(e["exec_id"], e["epoch_ms"]) for e in expected])

    def test_ib_asks_for_executions_from_new_york_midnight_in_utc(self):
        midnight = datetime.datetime.combine(NY_TODAY, datetime.time(), NEW_YORK).astimezone(datetime.timezone.utc)
        wanted = midnight.strftime("%Y%m%d-%H:%M:%S")
        asked = [r["fields"] for r in ib.records("REQ_EXECUTIONS")
                 if r["client_id"] in {3110 + i for i in range(len(ZONES))}]
        self.assertEqual(len(asked), len(ZONES))
        for fields in asked:
            self.assertIn(wanted, fields)

    def test_dxtrade_asks_for_the_same_new_york_day(self):
        run = runs["dx_past_day_tokyo"]
        self.assertEqual(run.returncode, 0, run.describe())
        start, end = ny_midnight_ms(NY_PAST_DAY), ny_midnight_ms(NY_PAST_DAY + datetime.timedelta(days=1))
        posts = [p for p in dx.requests(path="/api/orders/historyToOrders") if f"from={start}" in json.dumps(p)]
        self.assertEqual(len(posts), 1, dx.requests(path="/api/orders/historyToOrders"))
        self.assertIn(f"to={end}", json.dumps(posts[0]))


class Locates(unittest.TestCase):
    def test_list(self):
        run = runs["locate_list"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertRegex(run.stdout, r"(?m)^7001 +GME +500 +LOCA +Quoted ")
        ids = [r["id"] for r in json.loads(runs["locate_list_json"].stdout)]
        self.assertEqual(ids[:2], ["7001", "7002"])  # the locate cycle may add its own

    def test_request_then_accept(self):
        steps = runs["locate_accept"]
        request = steps["request"]
        self.assertEqual(request.returncode, 0, request.describe())
        self.assertRegex(request.stdout, r"(?m)^\S+  AAPL 100 via LOCA: Pending$")
        self.assertRegex(request.stdout, r"(?m)^\S+  AAPL 100 via LOCA: Quoted \(rate 0.0250 per share, cost 2.50")
        accept = steps["accept"]
        self.assertEqual(accept.returncode, 0, accept.describe())
        self.assertRegex(accept.stdout, r"AAPL 100 via LOCA: Accepted")

    def test_request_then_decline(self):
        steps = runs["locate_decline"]
        self.assertEqual(json.loads(steps["request"].stdout.splitlines()[-1])["status"], "Quoted")
        decline = steps["decline"]
        self.assertEqual(decline.returncode, 0, decline.describe())
        self.assertIn(": Declined", decline.stdout)
        declined = dx.requests(path="/api/shortlocate/decline")
        self.assertEqual(len(declined), 1)

    def test_ib_has_no_short_locates(self):
        # Every action fails alike, list included (an empty list would claim there are none).
        for name, action in (("ib_locate", "request"), ("ib_locate_list", "list"), ("ib_locate_list_json", "list"),
                             ("ib_locate_accept", "accept")):
            with self.subTest(name):
                run = runs[name]
                self.assertEqual(run.returncode, 1, run.describe())
                self.assertEqual(run.stdout, "")
                self.assertEqual(run.stderr_lines()[-1], f"Locate {action} failed: HTTP error: Short locate not supported",
                                 run.describe())


if __name__ == "__main__":
    unittest.main()
