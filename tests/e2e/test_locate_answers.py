"""Answers to short-locate offers: accepting one commits a cost, so its quote is shown and the
user asked first (--yes for scripts); an offer that is unknown, no longer open or past its
expiry is refused with its reason before anything is sent, and the list shows an offer past
its expiry as Expired.

Every run starts at once; runs that change the platform's locates have a simulator of their own.
"""

import json
import re
import unittest

from dxsim_harness import DxSim
from trading_harness import TradingCase, run, run_all

ACCEPT_PATH = "/api/shortlocate/accept"
DECLINE_PATH = "/api/shortlocate/decline"


class LocateAnswers(TradingCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = {"shared": DxSim(), "accept": DxSim(), "expired": DxSim(scenario="locate-expired"),
                    "refusing": DxSim(fail={"shortlocate/decline": 400})}
        shared, expired = cls.sims["shared"], cls.sims["expired"]
        jobs = {
            "no_terminal": lambda: run(shared, ["locate", "accept", "7001"]),
            "answered_no": lambda: run(shared, ["locate", "accept", "7001"], answer="n\n"),
            "unknown": lambda: run(shared, ["locate", "accept", "999999", "--yes"]),
            "unknown_decline": lambda: run(shared, ["locate", "decline", "999999"]),
            "answered_already": lambda: run(shared, ["locate", "accept", "7002", "--yes"]),
            "decline_answered": lambda: run(shared, ["locate", "decline", "7002"]),
            "accepted": lambda: run(cls.sims["accept"], ["locate", "accept", "7001"], answer="yes\n"),
            "refused_meanwhile": lambda: run(cls.sims["refusing"], ["locate", "decline", "7001"]),
            "expired_accept": lambda: run(expired, ["locate", "accept", "7003", "--yes"]),
            "expired_list": lambda: run(expired, ["locate", "list"]),
            "expired_list_json": lambda: run(expired, ["--json", "locate", "list"]),
        }
        cls.runs = run_all(jobs)

    def test_accept_shows_the_quote_and_asks(self):
        for name, status, last in (("no_terminal", 2, "pass --yes to send."), ("answered_no", 1, "Not sent.")):
            with self.subTest(name):
                result = self.runs[name]
                self.assertEqual(result.returncode, status, result.describe())
                self.assertIn("Locate accept preview:\n", result.stderr)
                self.assertIn("  Locate:        7001\n  Symbol:        GME\n  Quantity:      500\n"
                              "  Rate:          0.0350 per share\n  Total cost:    17.50\n", result.stderr)
                self.assertTrue(result.stderr_lines()[-1].endswith(last), result.describe())
        self.assertEqual(self.sims["shared"].requests(kind="http", path=ACCEPT_PATH), [])

    def test_a_confirmed_accept_is_sent_once(self):
        result = self.runs["accepted"]
        self.assertEqual(result.returncode, 0, result.describe())
        self.assertIn("Accept this locate? [y/N] ", result.stderr)
        self.assertRegex(result.stdout, r"(?m)^7001  GME 500 via LOCA: Accepted")
        self.assertEqual(len(self.sims["accept"].requests(kind="http", path=ACCEPT_PATH)), 1)

    def test_unknown_and_answered_locates_are_named_and_nothing_is_sent(self):
        cases = [
            ("unknown", "No short locate 999999 in account 10001: nothing was sent."),
            ("unknown_decline", "No short locate 999999 in account 10001: nothing was sent."),
            ("answered_already", "Short locate 7002 is no longer open (it is Accepted): nothing was sent."),
            ("decline_answered", "Short locate 7002 is no longer open (it is Accepted): nothing was sent."),
        ]
        for name, expected in cases:
            with self.subTest(name):
                result = self.runs[name]
                self.assertEqual(result.returncode, 1, result.describe())
                self.assertIn(expected, result.stderr)
                self.assertNotIn("HTTP status", result.stderr)
                self.assertEqual(result.stdout, "")
        shared = self.sims["shared"]
        self.assertEqual(shared.requests(kind="http", path=DECLINE_PATH), [])

    def test_a_refusal_after_the_list_was_read_says_what_it_means(self):
        result = self.runs["refused_meanwhile"]
        self.assertEqual(result.returncode, 1, result.describe())
        lines = result.stderr_lines()
        self.assertTrue(lines[-2].startswith("Locate decline failed: HTTP error: Short locate decline failed: "
                                             "HTTP status 400 returned by "), result.describe())
        self.assertEqual(lines[-1], "If the platform refused it, short locate 7001 was answered or expired since the "
                         "list was read; `tollvane-cli locate list` shows its state.")
        self.assertEqual(len(self.sims["refusing"].requests(kind="http", path=DECLINE_PATH)), 1)

    def test_an_offer_past_its_expiry_is_listed_as_expired_and_not_accepted(self):
        result = self.runs["expired_accept"]
        self.assertEqual(result.returncode, 1, result.describe())
        self.assertRegex(result.stderr, r"The offer for short locate 7003 expired at \S+Z: nothing was sent\.")
        self.assertNotIn("Locate accept preview", result.stderr)
        self.assertEqual(self.sims["expired"].requests(kind="http", path=ACCEPT_PATH), [])
        listed = self.runs["expired_list"]
        self.assertEqual(listed.returncode, 0, listed.describe())
        self.assertRegex(listed.stdout, r"(?m)^7003 +GME +300 +LOCA +Expired ")
        self.assertRegex(listed.stdout, r"(?m)^7001 +GME +500 +LOCA +Quoted ")
        statuses = {r["id"]: r["status"] for r in json.loads(self.runs["expired_list_json"].stdout)}
        self.assertEqual((statuses["7001"], statuses["7003"]), ("Quoted", "Expired"))


if __name__ == "__main__":
    unittest.main()
