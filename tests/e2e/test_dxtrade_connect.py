"""DXtrade login and session setup end to end: account switch with a second push connection
and short-locate carry-over, the live-account guard, refused logins, a refused switch, the
default stock route (push message and REST fallback), and secrets kept out of every output.

Each case needs its own simulator (faults and scenarios are per process, and the recordings
are asserted); all runs start together in setUpModule and the tests check the results.
"""

import json
import re
import unittest
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence

from dxsim_harness import LOGIN, PASSWORD, DxSim, Run, run_cli, run_parallel


@dataclass
class Case:
    scenario: str = "default"
    faults: Sequence[str] = ()
    account_id: Optional[str] = None
    allow_live: bool = False
    debug: bool = False
    command: str = "status"
    sim_username: str = LOGIN
    sim_password: str = PASSWORD
    tls: bool = False


CASES: Dict[str, Case] = {
    "switch": Case(account_id="10002"),
    "switch-debug": Case(account_id="10002", debug=True),
    "switch-keeps-new-locates": Case(scenario="locates-both", account_id="10002"),
    "current-account": Case(),
    "live-current": Case(scenario="live-current"),
    "live-current-allowed": Case(scenario="live-current", allow_live=True),
    "live-configured": Case(account_id="20001"),
    "paper-flag-absent": Case(scenario="paper-unstated"),
    "no-accounts": Case(scenario="no-accounts"),
    "no-current": Case(scenario="no-current"),
    "login-401": Case(faults=["login-401"]),
    "login-wrong-password": Case(sim_password="another-password-entirely"),
    "login-unsuccessful": Case(faults=["login-unsuccessful"], debug=True),
    "login-successful-text": Case(faults=["login-successful-text"], debug=True),
    "switch-403": Case(faults=["switch-403"], account_id="10002"),
    "route-stored": Case(scenario="no-user-route", debug=True),
    "route-fallback-smart": Case(scenario="no-route"),
    "route-rest": Case(scenario="no-user-route", faults=["settings-ws-fail"], debug=True),
    "route-rest-fails": Case(scenario="no-user-route", faults=["settings-ws-fail", "settings-rest-fail"]),
    "probe-debug": Case(account_id="10002", debug=True, command="probe-history", tls=True),
    "silent-push": Case(faults=["silent"]),
    "silent-push-allow-live": Case(faults=["silent"], allow_live=True),
    "close-initial": Case(faults=["close-initial"]),
    "mistyped-account": Case(account_id="10009"),
}

sims: Dict[str, DxSim] = {}
runs: Dict[str, Run] = {}


def _run(case: Case, sim: DxSim) -> Run:
    env = {"TOLLVANE_DEBUG": "1"} if case.debug else {}
    return run_cli(sim, case.command, account_id=case.account_id, allow_live=case.allow_live, env=env)


def setUpModule():
    for name, case in CASES.items():
        sims[name] = DxSim(scenario=case.scenario, faults=case.faults, username=case.sim_username,
                           password=case.sim_password, tls=case.tls)
    results = run_parallel([lambda n=name, c=case: _run(c, sims[n]) for name, case in CASES.items()],
                           workers=len(CASES))
    runs.update(zip(CASES.keys(), results))


def tearDownModule():
    for sim in sims.values():
        sim.stop()


def connect_lines(run: Run) -> List[str]:
    return [line for line in run.stderr_lines() if line.startswith("[connect]")]


def upgrades(sim: DxSim) -> List[dict]:
    return [r for r in sim.requests(kind="http") if r["websocket"]]


def sent_push_texts(sim: DxSim) -> List[str]:
    return [r["text"] for r in sim.requests(kind="ws")]


def header(request: dict, name: str) -> List[str]:
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


class AccountSwitchTest(unittest.TestCase):
    def test_a_configured_other_account_opens_a_second_push_connection_and_keeps_short_locates(self):
        run, sim = runs["switch"], sims["switch"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(connect_lines(run), [
            '[connect] Account switch: target=10002, current=Some("10001"), needs_new_ws=true',
            "[connect] Pre-drain short locate: 3 destinations, 2 requests",
            "[connect] Post-drain short locate: 3 destinations, 2 requests",
            "[connect] Saved 3 destinations and 2 locates before new WS",
            # The new connection serves account 10002, which has no short-locate data of its own.
            "[connect] New WS handshake: 0 destinations, 0 requests",
            "[connect] Final short locate: 3 destinations, 2 requests",
        ])
        self.assertIn("Account:  10002 (DEMO10002)\n", run.stdout)
        self.assertIn("Equity:              10250.00\n", run.stdout)
        self.assertTrue(run.stdout.endswith("Positions: 1\nOrders:    1\n"), run.stdout)

        switches = sim.requests(kind="http", path="/api/accounts/switch")
        self.assertEqual([s["query"] for s in switches], ["accountId=10002"])
        self.assertEqual([s["method"] for s in switches], ["POST"])
        pushes = upgrades(sim)
        self.assertEqual(len(pushes), 2)
        # The first connection was closed by the client before the second was opened.
        closes = sim.requests(kind="ws_close")
        first_close = [c for c in closes if c["conn"] == pushes[0]["conn"]]
        self.assertEqual([c["by"] for c in first_close], ["client"])
        self.assertLess(first_close[0]["seq"], pushes[1]["seq"])
        # The second upgrade carries the cookie the switch answer set (the simulator names the account in it).
        self.assertNotIn("DXT_ACCOUNT=", "; ".join(header(pushes[0], "Cookie")))
        self.assertIn("DXT_ACCOUNT=10002", "; ".join(header(pushes[1], "Cookie")))

    def test_the_stock_route_message_goes_out_on_the_second_connection(self):
        sim = sims["switch"]
        pushes = upgrades(sim)
        sent = sim.requests(kind="ws")
        self.assertEqual([m["text"] for m in sent],
                         ['{"body":{"settings":{"DEFAULT_ORDER_ROUTE_10002 STOCK":"NSDQ"}},"type":"SAVE_USER_SETTINGS"}'])
        self.assertEqual(sent[0]["conn"], pushes[1]["conn"])

    def test_debug_lines_of_the_switch_and_the_merge(self):
        run = runs["switch-debug"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(connect_lines(run), [
            '[connect] Account switch: target=10002, current=Some("10001"), needs_new_ws=true',
            "[connect] Pre-drain short locate: 3 destinations, 2 requests",
            "[connect] Post-drain short locate: 3 destinations, 2 requests",
            "[connect] Saved 3 destinations and 2 locates before new WS",
            "[connect] New WS handshake: 0 destinations, 0 requests",
            "[connect] Merging 3 saved short locate destinations from pre-switch WS",
            "[connect] Merging 2 saved short locate requests from pre-switch WS",
            "[connect] Final short locate: 3 destinations, 2 requests",
            '[connect] default_stock_route=Some("NSDQ") user_has_stock_route=false',
            "[connect] USER_SETTINGS missing STOCK route — setting DEFAULT_ORDER_ROUTE_10002 STOCK=NSDQ",
            "[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route",
        ])
        self.assertIn('[ws] Writing user settings: {"body":{"settings":{"DEFAULT_ORDER_ROUTE_10002 STOCK":"NSDQ"}},'
                      '"type":"SAVE_USER_SETTINGS"}', run.stderr_lines())

    def test_lists_the_new_connection_sends_are_not_merged_with_the_old_ones(self):
        run = runs["switch-keeps-new-locates"]
        self.assertEqual(run.returncode, 0, run.describe())
        lines = connect_lines(run)
        self.assertEqual(lines[3:], [
            "[connect] Saved 3 destinations and 2 locates before new WS",
            "[connect] New WS handshake: 1 destinations, 1 requests",
            "[connect] Final short locate: 1 destinations, 1 requests",
        ])

    def test_the_current_account_is_switched_to_again_without_a_second_connection(self):
        run, sim = runs["current-account"], sims["current-account"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(connect_lines(run), [
            '[connect] Account switch: target=10001, current=Some("10001"), needs_new_ws=false',
            "[connect] Pre-drain short locate: 3 destinations, 2 requests",
            "[connect] Post-drain short locate: 3 destinations, 2 requests",
            "[connect] Final short locate: 3 destinations, 2 requests",
        ])
        self.assertEqual([s["query"] for s in sim.requests(kind="http", path="/api/accounts/switch")],
                         ["accountId=10001"])
        self.assertEqual(len(upgrades(sim)), 1)
        # The user's settings already name a stock route for 10001: nothing is written.
        self.assertEqual(sent_push_texts(sim), [])
        self.assertEqual(sim.requests(kind="http", path="/api/users/settings"), [])

    def test_a_refused_switch_is_reported_and_setup_goes_on(self):
        run, sim = runs["switch-403"], sims["switch-403"]
        self.assertEqual(run.returncode, 0, run.describe())
        refusals = [line for line in run.stderr_lines() if line.startswith("[auth] switch_account got ")]
        self.assertEqual(len(refusals), 1, run.describe())
        self.assertTrue(refusals[0].startswith("[auth] switch_account got 403 for account 10002: {"), refusals[0])
        self.assertIn("Account switching is not permitted", refusals[0])
        # The platform stayed on its account; the second connection still reports it.
        self.assertEqual(len(upgrades(sim)), 2)
        self.assertIn("Account:  10001 (DEMO10001)\n", run.stdout)


class LiveAccountGuardTest(unittest.TestCase):
    def assert_refused(self, name: str, account: str, flag: str) -> None:
        run = runs[name]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr_lines()[-1],
                         f"Connection failed: live account guard: account {account} is not a paper account "
                         f"(paperMoney={flag}). Set allow_live = true to trade on live accounts.")

    def test_a_live_current_account_is_refused(self):
        self.assert_refused("live-current", "20001", "Some(false)")

    def test_a_configured_live_account_is_refused_after_the_switch(self):
        self.assert_refused("live-configured", "20001", "Some(false)")
        self.assertEqual(len(upgrades(sims["live-configured"])), 2)

    def test_an_account_without_a_paper_flag_counts_as_live(self):
        self.assert_refused("paper-flag-absent", "30001", "None")

    def test_no_account_at_all_is_refused_as_unknown(self):
        for name in ("no-accounts", "no-current"):
            with self.subTest(name):
                self.assert_refused(name, "unknown", "None")
                # Without a target account there is no switch and no drain.
                self.assertEqual(connect_lines(runs[name]), [])
                self.assertEqual(sims[name].requests(kind="http", path="/api/accounts/switch"), [])

    def test_allow_live_lets_a_live_account_through(self):
        run = runs["live-current-allowed"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn("Account:  20001 (LIVE20001)\nType:     Live\n", run.stdout)


class MissingAccountListTest(unittest.TestCase):
    CAUSE = "[connect] no account list from the platform: no frame within 12 s"
    HINT = ("[connect] the platform may be down, or it refused the session; the account is unknown for that "
            "reason, not because of allow_live")

    def test_with_allow_live_a_silent_push_channel_fails_the_connection(self):
        run = runs["silent-push-allow-live"]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr_lines()[-1],
                         "Connection failed: WebSocket error: no account list from the platform: no frame within "
                         "12 s. The platform may be down, or it refused the session.")

    def test_without_it_the_guard_refuses_after_the_cause_and_the_hint(self):
        run = runs["silent-push"]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr_lines()[-3:], [
            self.CAUSE, self.HINT,
            "Connection failed: live account guard: account unknown is not a paper account (paperMoney=None). "
            "Set allow_live = true to trade on live accounts."])

    def test_a_close_during_the_collection_is_reported_as_incomplete(self):
        run = runs["close-initial"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn("Orders:    0\n", run.stdout)
        incomplete = [line for line in run.stderr_lines() if line.startswith("[ws] initial collection incomplete")]
        self.assertEqual(len(incomplete), 1, run.describe())
        self.assertRegex(incomplete[0],
                         r"^\[ws\] initial collection incomplete: push channel closed by the platform after "
                         r"\d+\.\d s \(close code 1000\); arrived: account list, positions; not arrived: metrics, "
                         r"orders$")


class ConfiguredAccountTest(unittest.TestCase):
    def test_an_account_the_login_does_not_have_is_named_and_the_current_one_shown(self):
        run = runs["mistyped-account"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn("Account:  10001 (DEMO10001)\n", run.stdout)
        self.assertIn("[connect] configured account 10009 is not among this login's accounts "
                      "(10001, 10002, 20001); showing 10001", run.stderr_lines())

    def test_no_warning_for_an_account_the_login_has(self):
        for name in ("switch", "switch-403", "current-account"):
            with self.subTest(name):
                self.assertNotIn("is not among this login's accounts", runs[name].stderr)


class LoginTest(unittest.TestCase):
    def assert_http_401(self, name: str) -> None:
        run, sim = runs[name], sims[name]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertEqual(run.stdout, "")
        prefix = f"Connection failed: HTTP error: HTTP 401 from {sim.url}/api/auth/login: "
        self.assertTrue(run.stderr_lines()[-1].startswith(prefix), run.describe())
        self.assertIn("Invalid username or password", run.stderr_lines()[-1])
        self.assertEqual(upgrades(sim), [], "no push connection after a refused login")

    def test_a_401_answer_fails_the_connection(self):
        self.assert_http_401("login-401")

    def test_wrong_credentials_fail_the_connection(self):
        self.assert_http_401("login-wrong-password")

    def test_the_login_body_is_byte_ordered_compact_json(self):
        sim = sims["login-401"]
        logins = sim.requests(kind="http", path="/api/auth/login")
        self.assertEqual(len(logins), 1)
        self.assertEqual(logins[0]["body"], json.dumps({"password": PASSWORD, "username": LOGIN},
                                                       separators=(",", ":")))

    def assert_login_failed(self, name: str, expected_answer: str) -> None:
        run = runs[name]
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertEqual(run.stdout, "")
        self.assertTrue(run.stderr.endswith(f"Connection failed: login failed: Login failed: {expected_answer}\n"),
                        run.describe())

    def test_an_unsuccessful_answer_is_shown_pretty_with_the_login_name_redacted(self):
        self.assert_login_failed("login-unsuccessful", """{
  "loginInfoTO": {
    "attemptsLeft": 0,
    "failReason": "ACCOUNT_LOCKED",
    "successful": false,
    "userLogin": "[redacted]"
  }
}""")

    def test_successful_as_text_is_not_a_success(self):
        self.assert_login_failed("login-successful-text", """{
  "loginInfoTO": {
    "successful": "true",
    "userLogin": "[redacted]"
  }
}""")


class DefaultStockRouteTest(unittest.TestCase):
    def test_the_stored_default_route_is_written_over_the_push_connection(self):
        run, sim = runs["route-stored"], sims["route-stored"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(sent_push_texts(sim),
                         ['{"body":{"settings":{"DEFAULT_ORDER_ROUTE_10001 STOCK":"ARCA"}},"type":"SAVE_USER_SETTINGS"}'])
        self.assertEqual(sim.requests(kind="http", path="/api/users/settings"), [])
        self.assertIn('[connect] default_stock_route=Some("ARCA") user_has_stock_route=false', run.stderr_lines())

    def test_without_a_stored_route_smart_is_written(self):
        run, sim = runs["route-fallback-smart"], sims["route-fallback-smart"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(sent_push_texts(sim),
                         ['{"body":{"settings":{"DEFAULT_ORDER_ROUTE_10001 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"}'])

    def test_a_failing_push_write_falls_back_to_rest(self):
        run, sim = runs["route-rest"], sims["route-rest"]
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(sent_push_texts(sim), [])
        puts = sim.requests(kind="http", path="/api/users/settings")
        self.assertEqual(len(puts), 1, run.describe())
        self.assertEqual(puts[0]["method"], "PUT")
        self.assertEqual(puts[0]["body"], '{"settings":{"DEFAULT_ORDER_ROUTE_10001 STOCK":"ARCA"}}')
        page = sim.requests(kind="http", path="/")[0]
        self.assertEqual(header(puts[0], "Content-Type"), ["application/json; charset=UTF-8"])
        self.assertEqual(len(header(puts[0], "X-CSRF-Token")), 1)
        self.assertNotEqual(header(puts[0], "X-CSRF-Token"), [""])
        self.assertEqual(header(puts[0], "Accept-Language"), [], "the Settings set has no browser headers")
        self.assertTrue(page)
        lines = run.stderr_lines()
        fallback = [line for line in lines if line.startswith("[connect] WS settings write failed: WebSocket error: ")]
        self.assertEqual(len(fallback), 1, run.describe())
        self.assertTrue(fallback[0].endswith(" — trying REST fallback"))
        self.assertTrue(any(line.startswith('[connect] userSettings REST response: {"settings":') for line in lines))
        self.assertIn("Account:  10001 (DEMO10001)\n", run.stdout)

    def test_when_both_ways_fail_only_a_warning_is_written(self):
        run, sim = runs["route-rest-fails"], sims["route-rest-fails"]
        self.assertEqual(run.returncode, 0, run.describe())
        warnings = [line for line in run.stderr_lines()
                    if line.startswith("[connect] WARNING: Could not set default stock route via REST: ")]
        self.assertEqual(len(warnings), 1, run.describe())
        self.assertIn("500", warnings[0])
        self.assertEqual(len(sim.requests(kind="http", path="/api/users/settings")), 1)
        self.assertTrue(run.stdout.startswith("=== Account Status ===\nAccount:  10001 (DEMO10001)\n"))


class SecretsTest(unittest.TestCase):
    """With TOLLVANE_DEBUG set, no output stream shows a credential, the session cookies or the
    CSRF token, whatever the run went through."""

    def secrets_of(self, sim: DxSim) -> List[str]:
        found = {LOGIN, PASSWORD}
        for request in sim.requests(kind="http"):
            for value in header(request, "X-CSRF-Token"):
                if value:
                    found.add(value)
            for line in header(request, "Cookie"):
                for pair in line.split(";"):
                    name, _, value = pair.strip().partition("=")
                    if name in ("JSESSIONID", "DXT_LB"):  # session and balancer ids; not the account or locale
                        found.add(value)
        return sorted(v for v in found if v)

    def test_no_secret_on_any_stream(self):
        for name in ("switch-debug", "route-rest", "login-unsuccessful", "login-successful-text", "probe-debug"):
            run, sim = runs[name], sims[name]
            secrets = self.secrets_of(sim)
            with self.subTest(name):
                self.assertTrue(run.stderr, run.describe())
                for secret in secrets:
                    self.assertNotIn(secret, run.stdout)
                    self.assertNotIn(secret, run.stderr)

    def test_the_secrets_were_really_exchanged(self):
        # Guards the test above: the runs did log in and carry session cookies and a token.
        sim = sims["switch-debug"]
        self.assertGreaterEqual(len(self.secrets_of(sim)), 4, self.secrets_of(sim))
        self.assertIn("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route", runs["switch-debug"].stderr_lines())
        self.assertEqual(runs["probe-debug"].returncode, 0, runs["probe-debug"].describe())


if __name__ == "__main__":
    unittest.main()
