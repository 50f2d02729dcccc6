"""The IB gateway simulator's market data (REQ_MKT_DATA, CANCEL_MKT_DATA,
REQ_MARKET_DATA_TYPE, the no-live-data and line-limit switches) and its
execution history (scripted fills, the REQ_EXECUTIONS filter).

Run: /usr/bin/python3 -m unittest discover -s sim/tests -p 'test_ib*'
"""

from __future__ import annotations

import calendar
import datetime
import os
import sys
import time
import unittest

SIM_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, SIM_DIR)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ib_sim import history, incoming, scenarios  # noqa: E402
from test_ib_sim import _Client, _load, _Simulator  # noqa: E402

AAPL_REQUEST = ["1", "11", "", "0", "AAPL", "STK", "", "", "", "", "SMART", "", "USD", "", "", "0", "", "0", "0", ""]


def mkt_data(req_id: int, symbol: str = "AAPL", con_id: str = "0", snapshot: str = "0") -> list[str]:
    fields = list(AAPL_REQUEST)
    fields[2], fields[3], fields[4], fields[17] = str(req_id), con_id, symbol, snapshot
    return fields


class RequestLayoutTest(unittest.TestCase):
    def test_official_market_data_requests_fit_their_layouts(self):
        for vector_id, vector in _load("outgoing_market_data_derived_official.json").items():
            with self.subTest(vector_id):
                values, error = incoming.decode(vector["fields"], vector["server_version"])
                self.assertIsNone(error)
                if vector["message_name"] == "REQ_MKT_DATA":
                    self.assertEqual(values["reqId"], str(vector["inputs"]["reqId"]))
                    self.assertEqual(values["snapshot"], "1" if vector["inputs"]["snapshot"] else "0")

    def test_misfits_are_named(self):
        short = mkt_data(5)[:-1]
        self.assertIn("mktDataOptions", incoming.decode(short, 200)[1])
        self.assertIn("version", incoming.decode(["2", "1", "5"], 200)[1])


class HistoryTest(unittest.TestCase):
    def test_time_formats(self):
        base = calendar.timegm((2026, 1, 5, 14, 30, 0))
        self.assertEqual(history.parse_time("20260105-14:30:00"), base)
        self.assertEqual(history.parse_time("20260105  14:30:00"), base)
        self.assertEqual(history.parse_time("20260105 09:30:00 America/New_York"), base)
        self.assertIsNone(history.parse_time("20260105 14:30:00 Nowhere/Zone"))
        self.assertIsNone(history.parse_time("2026-01-05"))

    def test_scripted_fills_fall_on_todays_new_york_day_and_three_days_before(self):
        now = calendar.timegm((2026, 1, 5, 5, 10, 0))  # 00:10 in New York
        fills = history.scripted_executions(scenarios.build("default"), now)
        self.assertEqual([e.contract.symbol for e in fills], ["TSLA", "AAPL", "MSFT"])
        ny = history.NEW_YORK
        days = [datetime.datetime.fromtimestamp(history.parse_time(e.time), ny).date() for e in fills]
        self.assertEqual(days[1:], [datetime.date(2026, 1, 5)] * 2)
        self.assertEqual(days[0], datetime.date(2026, 1, 2))
        self.assertEqual(history.scripted_executions(scenarios.build("live-only"), now), [])


class MarketDataProcessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = _Simulator("--quote-interval", "0")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def tearDown(self):
        self.sim.ctl("unfault all")

    def client(self, client_id: int) -> _Client:
        c = _Client(self.sim.address)
        self.addCleanup(c.close)
        c.start(client_id)
        return c

    def read_for(self, c: _Client, req_id: int, count: int) -> list[list[str]]:
        out = []
        while len(out) < count:
            message = c.read()
            self.assertIsNotNone(message, out)
            if message[0] in ("1", "2", "45", "46", "57", "58") and message[2] == str(req_id):
                out.append(message)
            elif message[0] == "81" and message[1] == str(req_id):
                out.append(message)
            elif message[0] == "4" and message[1] == str(req_id):
                out.append(message)
        return out

    def test_live_stream_starts_with_type_params_and_the_book_then_follows_changes(self):
        c = self.client(301)
        c.send(mkt_data(7001))
        first = self.read_for(c, 7001, 9)
        self.assertEqual(first[0], ["58", "1", "7001", "1"])
        self.assertEqual(first[1][:3], ["81", "7001", "0.01"])
        self.assertEqual(first[2], ["1", "6", "7001", "1", "201.93", "100", "1"])  # bid with its size
        self.assertEqual(first[3], ["2", "6", "7001", "0", "100"])  # the size again, on its own
        self.assertEqual(first[4][3:6], ["2", "201.95", "200"])
        self.assertEqual(first[6][3:6], ["4", "201.94", "50"])
        self.assertEqual(first[8][:4], ["46", "6", "7001", "45"])
        self.assertTrue(self.sim.ctl("quote AAPL bid=199.5 bid_size=300")["ok"])
        self.assertEqual(self.read_for(c, 7001, 2), [["1", "6", "7001", "1", "199.5", "300", "1"],
                                                     ["2", "6", "7001", "0", "300"]])
        streams = self.sim.ctl("market-data")["streams"]
        self.assertIn({"conn": streams[0]["conn"], "req_id": 7001, "symbol": "AAPL", "delayed": False}, streams)
        c.send(["2", "2", "7001"])
        self.sim.ctl("wait CANCEL_MKT_DATA")
        self.assertEqual([s for s in self.sim.ctl("market-data")["streams"] if s["req_id"] == 7001], [])
        c.send(["2", "2", "7001"])
        self.assertEqual(self.read_for(c, 7001, 1)[0][2], "300")

    def test_stream_by_con_id_snapshot_and_refusals(self):
        c = self.client(302)
        c.send(mkt_data(7101, symbol="", con_id="272093", snapshot="1"))
        answer = self.read_for(c, 7101, 10)
        self.assertEqual(answer[2][4], "415.19")  # MSFT bid
        self.assertEqual(answer[-1], ["57", "1", "7101"])
        c.send(mkt_data(7102, symbol="NOPE"))
        self.assertEqual(self.read_for(c, 7102, 1)[0][2], "200")
        c.send(mkt_data(7103))
        c.send(mkt_data(7103))
        self.assertEqual([m[2] for m in self.read_for(c, 7103, 10) if m[0] == "4"], ["102"])

    def test_no_live_data_refuses_live_and_serves_delayed(self):
        self.sim.ctl("fault no-live-data")
        c = self.client(303)
        c.send(mkt_data(7201))
        refused = self.read_for(c, 7201, 1)[0]
        self.assertEqual(refused[1:3], ["7201", "354"])
        c.send(["59", "1", "3"])
        c.send(mkt_data(7202))
        delayed = self.read_for(c, 7202, 10)
        self.assertEqual(delayed[0][1:3], ["7202", "10167"])
        self.assertEqual(delayed[1], ["58", "1", "7202", "3"])
        self.assertEqual([m[3] for m in delayed[3:] if m[0] in ("1", "2", "46")],
                         ["66", "69", "67", "70", "68", "71", "88"])
        self.sim.ctl("fault no-live-data=none")
        c.send(mkt_data(7203))
        self.assertEqual(self.read_for(c, 7203, 1)[0][2], "10168")

    def test_line_limit(self):
        self.sim.ctl("fault market-data-lines=2")
        c = self.client(304)
        for req_id, symbol in ((7301, "AAPL"), (7302, "MSFT")):
            c.send(mkt_data(req_id, symbol))
            self.read_for(c, req_id, 1)
        c.send(mkt_data(7303, "SPY"))
        refused = self.read_for(c, 7303, 1)[0]
        self.assertEqual(refused[2:4], ["101", "Max number of tickers has been reached."])
        c.send(["2", "2", "7301"])
        c.send(mkt_data(7304, "SPY"))
        self.assertEqual(self.read_for(c, 7304, 1)[0], ["58", "1", "7304", "1"])

    def test_executions_with_commissions_and_the_time_filter(self):
        c = self.client(305)
        c.send(["7", "3", "7401", "0", "DU1234567", "", "", "", "", "", "2147483647", "0"])
        replies = c.read_until("55")
        executions = [m for m in replies if m[0] == "11" and m[1] == "7401"]
        reports = {m[2]: m for m in replies if m[0] == "59"}
        self.assertEqual([m[4] for m in executions], ["TSLA", "AAPL", "MSFT"])
        for m in executions:
            self.assertIn(m[14], reports)  # each execution's commission report, by exec id
        self.assertEqual(reports[executions[1][14]][3], "1.0")
        midnight_ny = datetime.datetime.now(history.NEW_YORK).replace(hour=0, minute=0, second=0, microsecond=0)
        since = time.strftime("%Y%m%d-%H:%M:%S", time.gmtime(midnight_ny.timestamp()))
        c.send(["7", "3", "7402", "0", "DU1234567", since, "", "", "", "", "2147483647", "0"])
        today = [m for m in c.read_until("55") if m[0] == "11"]
        self.assertEqual([m[4] for m in today], ["AAPL", "MSFT"])


class SizeOnlyChangeTest(unittest.TestCase):
    def test_a_size_that_changes_alone_comes_as_tick_size_only(self):
        sim = _Simulator("--quote-interval", "0")
        self.addCleanup(sim.stop)
        c = _Client(sim.address)
        self.addCleanup(c.close)
        c.start(307)
        c.send(mkt_data(7601, "MSFT"))
        while (m := c.read()) is not None and m[:2] != ["46", "6"]:
            pass  # the opening book, up to the last-trade time
        self.assertTrue(sim.ctl("quote MSFT ask_size=700")["ok"])
        self.assertTrue(sim.ctl("quote MSFT last=415.3")["ok"])
        self.assertEqual(c.read(), ["2", "6", "7601", "3", "700"])
        self.assertEqual(c.read()[:6], ["1", "6", "7601", "4", "415.3", "50"])  # a trade: price and size
        self.assertEqual(c.read(), ["2", "6", "7601", "5", "50"])
        self.assertEqual(c.read()[:4], ["46", "6", "7601", "45"])


def _notices(messages: list[list[str]]) -> list[tuple[str, str]]:
    """(id, code) of the ERR_MSG among the messages."""
    return [(m[1], m[2]) for m in messages if m[0] == "4"]


class ConnectivityTest(unittest.TestCase):
    """The gateway's link to IB (1100 / 1101 / 1102) and the nightly reset, each
    on a simulator of its own: the link and the reset are the whole gateway's."""

    def start(self, *args: str) -> _Simulator:
        sim = _Simulator("--quote-interval", "0", *args)
        self.addCleanup(sim.stop)
        return sim

    def client(self, sim: _Simulator, client_id: int) -> _Client:
        c = _Client(sim.address)
        self.addCleanup(c.close)
        c.start(client_id)
        return c

    def streaming(self, c: _Client, req_id: int, symbol: str = "AAPL") -> None:
        c.send(mkt_data(req_id, symbol))
        while (m := c.read()) is not None and m[:2] != ["46", "6"]:
            pass

    def test_lost_then_restored_with_data_kept(self):
        sim = self.start()
        c = self.client(sim, 401)
        self.streaming(c, 8001)
        self.assertEqual(sim.ctl("connectivity 1100"), {"ok": True, "told": 1})
        notice = c.read()
        self.assertEqual(notice[:4], ["4", "-1", "1100",
                                      "Connectivity between IB and Trader Workstation has been lost."])
        # While the link is down: no ticks, and requests that need IB's servers stay unanswered.
        self.assertTrue(sim.ctl("quote AAPL bid=190.5")["ok"])
        c.send(["9", "8", "8002", "0", "MSFT", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", "", ""])
        c.send(["49", "1"])  # answered: the gateway's own clock
        self.assertEqual(c.read()[0], "49")
        self.assertTrue(sim.ctl("wait REQ_CONTRACT_DATA")["ok"])
        sim.ctl("connectivity 1102")
        back = [c.read() for _ in range(8)]
        self.assertEqual(_notices(back), [("-1", "1102")])
        self.assertEqual(back[1][:5], ["1", "6", "8001", "1", "190.5"])  # the stream goes on, with the book
        self.assertEqual([s["req_id"] for s in sim.ctl("market-data")["streams"]], [8001])
        self.assertEqual([e["detail"] for e in sim.ctl("events")["events"] if e["event"] == "connectivity"],
                         ["1100", "1102"])

    def test_restored_with_data_lost_forgets_every_stream(self):
        sim = self.start()
        c = self.client(sim, 402)
        self.streaming(c, 8101)
        sim.ctl("connectivity 1100")
        self.assertEqual(_notices([c.read()]), [("-1", "1100")])
        sim.ctl("connectivity 1101")
        self.assertEqual(c.read()[:4], ["4", "-1", "1101",
                                        "Connectivity between IB and Trader Workstation has been restored - data lost."])
        self.assertEqual(sim.ctl("market-data")["streams"], [])
        sim.ctl("quote AAPL bid=191.5")
        c.send(["49", "1"])
        self.assertEqual(c.read()[0], "49")  # no tick came before it
        self.streaming(c, 8101)  # the same id may be requested again
        self.assertEqual(len(sim.ctl("market-data")["streams"]), 1)

    def test_a_connection_started_while_the_link_is_down_hears_1100(self):
        sim = self.start()
        sim.ctl("connectivity 1100")
        c = _Client(sim.address)
        self.addCleanup(c.close)
        first = c.start(403)
        self.assertEqual([m[2] for m in first[2:]], ["2104", "2106", "2158"])
        self.assertEqual(_notices([c.read()]), [("-1", "1100")])

    def test_reset_drops_every_connection_and_refuses_new_ones_for_a_while(self):
        sim = self.start()
        c = self.client(sim, 404)
        self.assertEqual(sim.ctl("reset 1.5"), {"ok": True, "dropped": 1})
        self.assertIsNone(c.read())
        refused = _Client(sim.address)
        self.addCleanup(refused.close)
        with self.assertRaises(ConnectionError):
            refused.handshake()
            refused.read()
        time.sleep(1.6)
        again = _Client(sim.address)
        self.addCleanup(again.close)
        self.assertEqual(again.start(405)[0], ["15", "1", "DU1234567,U7654321"])
        self.assertEqual(sim.ctl("reset -1")["ok"], False)
        self.assertIn("refused", [e["event"] for e in sim.ctl("events")["events"]])


class TickerTest(unittest.TestCase):
    def test_a_watched_symbol_moves(self):
        sim = _Simulator("--quote-interval", "0.05")
        self.addCleanup(sim.stop)
        c = _Client(sim.address)
        self.addCleanup(c.close)
        c.start(306)
        c.send(mkt_data(7501, "SPY"))
        bids = set()
        deadline = time.time() + 5
        while len(bids) < 3 and time.time() < deadline:
            m = c.read()
            if m and m[0] == "1" and m[3] == "1":
                bids.add(m[4])
        self.assertGreaterEqual(len(bids), 3)


if __name__ == "__main__":
    unittest.main()
