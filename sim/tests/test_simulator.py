"""End-to-end checks of the simulator process: login, push channel, faults, recordings, TLS."""

import asyncio
import base64
import json
import signal
import ssl
import tempfile
import time
import unittest
from pathlib import Path

import aiohttp

from dxsim_client import CONNECT_QUERY, Browser, SimProcess, control, logged_in


class SimTestCase(unittest.IsolatedAsyncioTestCase):
    sim_args: tuple = ()

    def setUp(self) -> None:
        self.sim = SimProcess(*self.sim_args)
        self.browsers = []

    async def asyncTearDown(self) -> None:
        for browser in self.browsers:
            await browser.close()

    def tearDown(self) -> None:
        self.sim.stop()

    async def browser(self, login: bool = True) -> Browser:
        b = await logged_in(self.sim.url) if login else Browser(self.sim.url)
        self.browsers.append(b)
        return b


class LoginAndPushTest(SimTestCase):
    async def test_login_and_initial_messages(self):
        b = await self.browser(login=False)
        page = await b.open_start_page()
        self.assertIn('<meta name="csrf" content="', page)
        self.assertEqual(len(b.csrf), 36)
        self.assertIn("JSESSIONID", b.cookies)
        anonymous = b.cookies["JSESSIONID"]
        status, body = await b.login()
        self.assertEqual(status, 200)
        self.assertIs(json.loads(body)["loginInfoTO"]["successful"], True)
        self.assertNotEqual(b.cookies["JSESSIONID"], anonymous, "login must rotate the session id")

        push = await b.connect_push()
        accounts, seen = await push.wait_for("ACCOUNTS")
        self.assertRegex(push.frames[0], r"^\d+\|[0-9a-f-]{36}\|")
        self.assertEqual(accounts["body"]["currentAccount"]["id"], 10001)
        self.assertEqual([a["id"] for a in accounts["body"]["availableAccounts"]], [10001, 10002, 20001])
        self.assertEqual([e["type"] for e in seen], ["INSTRUMENTS", "POSITIONS", "ACCOUNTS"])
        symbols = [p.get("symbol") for p in seen[1]["body"]]
        self.assertIn(None, symbols, "one position must need the symbol fill")
        _, rest = await push.wait_for("SUMMARY")
        types = [e["type"] for e in rest]
        for expected in ("ACCOUNT_METRICS", "ORDERS", "MESSAGE", "CMEG_DEFAULT_BROKERAGE_ROUTING",
                         "USER_SETTINGS", "SHORT_LOCATE_DESTINATIONS", "SHORT_LOCATE_ORDER", "QUOTE"):
            self.assertIn(expected, types)
        # Every envelope frame is exactly "<length>|<envelope>" with the right length.
        for frame in push.frames[1:]:
            length, _, message = frame.partition("|")
            self.assertEqual(int(length), len(message), frame[:80])
        while "1|X" not in push.frames:  # heartbeat frames keep the connection busy
            self.assertEqual(await push.next_envelopes(), [])
        await push.ws.close()

        _, log = await control(b, "GET", "requests")
        login = next(e for e in log if e["path"] == "/api/auth/login")
        self.assertEqual(json.loads(base64.b64decode(login["body_b64"])),
                         {"username": "demo", "password": "demo-pass"})
        upgrade = next(e for e in log if e["path"] == "/client/connector")
        self.assertTrue(upgrade["websocket"])
        self.assertEqual(upgrade["query"], CONNECT_QUERY)
        self.assertEqual(upgrade["status"], 101)
        self.assertEqual(upgrade["tracking_id"], push.tracking_id)

    async def test_switch_moves_session_and_second_connection(self):
        b = await self.browser()
        first = await b.connect_push()
        await first.wait_for("ACCOUNTS")
        status, _ = await b.switch("10002")
        self.assertEqual(status, 200)
        self.assertEqual(b.cookies.get("DXT_ACCOUNT"), "10002")
        switched, _ = await first.wait_for("ACCOUNT_SWITCHED")
        self.assertEqual(switched["body"], {"accountId": "10002"})
        await first.ws.close()

        second = await b.connect_push()
        accounts, _ = await second.wait_for("ACCOUNTS")
        self.assertEqual(accounts["body"]["currentAccount"]["id"], 10002)
        types = [e["type"] for e in await second.drain(1.0)]
        self.assertNotIn("SHORT_LOCATE_DESTINATIONS", types, "10002 has no locate data in the default scenario")
        self.assertNotEqual(first.tracking_id, second.tracking_id)

    async def test_history_goes_to_the_connection_named_by_tracking_id(self):
        b = await self.browser()
        other = await b.connect_push()
        await other.wait_for("ACCOUNTS")
        push = await b.connect_push()
        await push.wait_for("ACCOUNTS")
        b.tracking_id = push.tracking_id
        now = int(time.time() * 1000)
        status, _ = await b.request("POST", f"/api/orders/historyToOrders?from={now - 3600000}&to={now}")
        self.assertEqual(status, 200)
        orders, _ = await push.wait_for("ORDERS", timeout=3)
        while len(orders["body"]) != 3:  # the initial ORDERS message comes first
            orders, _ = await push.wait_for("ORDERS", timeout=3)
        self.assertTrue(all(now - 3600000 <= o["createdTime"] <= now for o in orders["body"]))
        history_ids = {o["orderId"] for o in orders["body"]}
        late = [e for e in await other.drain(0.5) if e["type"] == "ORDERS"
                and history_ids & {o["orderId"] for o in e["body"]}]
        self.assertEqual(late, [], "the other connection must not get the history")

    async def test_settings_written_over_push_are_stored_and_echoed(self):
        b = await self.browser()
        push = await b.connect_push()
        await push.wait_for("ACCOUNTS")
        await push.drain(0.5)
        text = '{"body":{"settings":{"DEFAULT_ORDER_ROUTE_10001 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"}'
        await push.ws.send_str(text)
        settings, _ = await push.wait_for("USER_SETTINGS")
        self.assertEqual(settings["body"]["settings"]["DEFAULT_ORDER_ROUTE_10001 STOCK"], "SMART")
        _, log = await control(b, "GET", "requests?kind=ws")
        self.assertEqual([e["text"] for e in log], [text])

    async def test_injected_push_message_reaches_open_connections(self):
        b = await self.browser()
        push = await b.connect_push()
        await push.wait_for("ACCOUNTS")
        status, reply = await control(b, "POST", "push", {"type": "QUOTE", "body": [{"symbol": "ZZZ", "bid": 1}]})
        self.assertEqual((status, reply["sent"]), (200, 1))
        quote, _ = await push.wait_for("QUOTE")
        while quote["body"][0]["symbol"] != "ZZZ":
            quote, _ = await push.wait_for("QUOTE")

    async def test_market_order_updates_orders_and_positions(self):
        b = await self.browser()
        push = await b.connect_push()
        await push.wait_for("ACCOUNTS")
        await push.drain(0.5)
        order = {"accountId": "10001", "legs": [{"instrumentId": 5002, "positionEffect": "OPENING",
                                                 "ratioQuantity": 1, "symbol": "MSFT"}],
                 "orderSide": "SELL", "orderType": "MARKET", "quantity": -5, "requestId": "gwt-uid-1234-x",
                 "timeInForce": "DAY"}
        status, _ = await b.request("POST", "/api/orders/single", order)
        self.assertEqual(status, 200)
        positions, seen = await push.wait_for("POSITIONS")
        self.assertIn("ORDERS", [e["type"] for e in seen])
        msft = [p for p in positions["body"] if p.get("symbol") == "MSFT"]
        self.assertEqual(msft[0]["quantity"], -5)


class ScenarioTest(SimTestCase):
    async def test_each_scenario_serves_its_accounts_and_routes(self):
        cases = [
            # scenario, current account (id, paperMoney), listed ids, stored user routes, 10001 STOCK route
            ("default", (10001, True), [10001, 10002, 20001], {"10001": "ARCA"}, "ARCA"),
            ("live-only", (20001, False), [20001], {"20001": "SMART"}, "ARCA"),
            ("live-current", (20001, False), [10001, 10002, 20001], {"20001": "SMART"}, "ARCA"),
            ("paper-unstated", (30001, None), [30001, 10001], {"30001": "SMART"}, "ARCA"),
            ("no-accounts", None, [], {}, None),
            ("no-current", None, [10001, 10002, 20001], {}, "ARCA"),
            ("no-user-route", (10001, True), [10001, 10002, 20001], {}, "ARCA"),
            ("no-route", (10001, True), [10001, 10002, 20001], {}, None),
        ]
        for scenario, current, listed, user_routes, stock_route in cases:
            with self.subTest(scenario):
                b = await self.browser(login=False)
                await control(b, "POST", "config", {"scenario": scenario})
                await b.open_start_page()
                await b.login()
                push = await b.connect_push()
                accounts, _ = await push.wait_for("ACCOUNTS")
                got = accounts["body"]["currentAccount"]
                self.assertEqual((got["id"], got.get("paperMoney")) if got else None, current)
                self.assertEqual([a["id"] for a in accounts["body"]["availableAccounts"]], listed)
                routes, _ = await push.wait_for("CMEG_DEFAULT_BROKERAGE_ROUTING")
                self.assertEqual(routes["body"]["defaultRoutes"].get("10001", {}).get("STOCK"), stock_route)
                settings, _ = await push.wait_for("USER_SETTINGS")
                stored = {k.split("_")[-1].split(" ")[0]: v for k, v in settings["body"]["settings"].items()
                          if k.startswith("DEFAULT_ORDER_ROUTE_") and k.endswith(" STOCK")}
                self.assertEqual(stored, user_routes)

    async def test_locates_both_gives_the_switched_account_its_own_destination(self):
        b = await self.browser(login=False)
        await control(b, "POST", "config", {"scenario": "locates-both"})
        await b.open_start_page()
        await b.login()
        await b.switch("10002")
        push = await b.connect_push()
        destinations, _ = await push.wait_for("SHORT_LOCATE_DESTINATIONS")
        self.assertEqual(destinations["body"], {"destinationCodes": ["LOCZ"]})

    async def test_short_locate_issue_offer_accept_fill_and_decline(self):
        b = await self.browser()
        push = await b.connect_push()
        await push.wait_for("ACCOUNTS")
        await push.drain(0.5)

        async def next_state():
            message, _ = await push.wait_for("SHORT_LOCATE_ORDER")
            return message["body"][0]

        status, reply = await b.request("POST", "/api/shortlocate/issue?accountId=10001&symbol=GME&quantity=300")
        self.assertEqual(status, 200)
        locate_id = str(json.loads(reply)["orderId"])
        self.assertEqual((await next_state())["state"], "PRICE_INQUIRED")
        offer = await next_state()
        self.assertEqual((offer["state"], offer["offerQuantity"]), ("LOCATE_OFFER_RECEIVED", 300))
        status, _ = await b.request("POST", f"/api/shortlocate/accept?accountId=10001&shortLocateOrderId={locate_id}")
        self.assertEqual(status, 200)
        self.assertEqual((await next_state())["state"], "LOCATE_OFFER_ACCEPTED")
        self.assertEqual((await next_state())["state"], "LOCATE_FILLED")

        # 7001 is the scripted open offer; declining it answers with an update message.
        status, _ = await b.request("POST", "/api/shortlocate/decline?accountId=10001&locateId=7001")
        self.assertEqual(status, 200)
        update, _ = await push.wait_for("SHORT_LOCATE_UPDATE")
        self.assertEqual((update["body"]["id"], update["body"]["status"]), ("7001", "DECLINED"))
        cases = [
            ("empty account", "/api/shortlocate/issue?accountId=&symbol=GME&quantity=100", 400),
            ("accept of a filled locate", f"/api/shortlocate/accept?accountId=10001&shortLocateOrderId={locate_id}", 400),
            ("decline of an unknown locate", "/api/shortlocate/decline?accountId=10001&locateId=1", 404),
            ("account given twice", "/api/shortlocate/issue?accountId=10001&symbol=A&accountId=2&quantity=1", 400),
        ]
        for name, path, expected in cases:
            with self.subTest(name):
                self.assertEqual((await b.request("POST", path))[0], expected)


class ExpiredLocateTest(SimTestCase):
    sim_args = ("--scenario", "locate-expired")

    async def test_an_offer_past_its_expiry_cannot_be_accepted(self):
        b = await self.browser()
        status, reply = await b.request("POST", "/api/shortlocate/accept?accountId=10001&shortLocateOrderId=7003")
        self.assertEqual(status, 400)
        self.assertIn("LOCATE_OFFER_EXPIRED", reply)
        status, _ = await b.request("POST", "/api/shortlocate/accept?accountId=10001&shortLocateOrderId=7001")
        self.assertEqual(status, 200)


class RefusalTest(SimTestCase):
    async def test_requests_without_session_or_token_are_refused(self):
        b = await self.browser()
        session_cookie = f"JSESSIONID={b.cookies['JSESSIONID']}"
        cases = [
            ("no cookies", dict(cookies=False), 401),
            ("session in the second of two Cookie lines", dict(cookie_lines=["JSESSIONID=STALE;DXT_LB=node-1",
                                                                            session_cookie]), 200),
            ("only a stale session id", dict(cookie_lines=["JSESSIONID=STALE"]), 401),
            ("no csrf token", dict(csrf=False), 403),
            ("wrong csrf token", dict(headers={"X-CSRF-Token": "nope"}), 403),
            ("all present", dict(), 200),
        ]
        for name, kwargs, expected in cases:
            with self.subTest(name):
                status, _ = await b.request("POST", "/api/accounts/switch?accountId=10001", **kwargs)
                self.assertEqual(status, expected)

    async def test_login_refusals(self):
        cases = [
            ("wrong password", {}, "nope", 401, None),
            ("fault login-401", {"faults": ["login-401"]}, "demo-pass", 401, None),
            ("successful false", {"faults": ["login-unsuccessful"]}, "demo-pass", 200, False),
            ("successful as text", {"faults": ["login-successful-text"]}, "demo-pass", 200, "true"),
        ]
        for name, config, password, status, successful in cases:
            with self.subTest(name):
                b = await self.browser(login=False)
                await control(b, "POST", "config", {"faults": [], **config})
                await b.open_start_page()
                got_status, body = await b.login(password=password)
                self.assertEqual(got_status, status)
                if successful is not None:
                    self.assertEqual(json.loads(body)["loginInfoTO"]["successful"], successful)
                # A refused login leaves the session anonymous.
                status_after, _ = await b.request("GET", "/api/users/settings")
                self.assertEqual(status_after, 401)

    async def test_without_a_csrf_meta_element_an_empty_token_is_accepted(self):
        b = await self.browser(login=False)
        await control(b, "POST", "config", {"faults": ["no-csrf"]})
        page = await b.open_start_page()
        self.assertNotIn('name="csrf"', page)
        await b.login()
        self.assertEqual(b.csrf, "")
        self.assertEqual((await b.switch("10002"))[0], 200)

    async def test_login_needs_the_start_page_session(self):
        b = await self.browser(login=False)
        status, _ = await b.login()
        self.assertEqual(status, 403)

    async def test_forced_failure_set_at_run_time(self):
        b = await self.browser()
        status, config = await control(b, "POST", "config", {"fail": {"/api/accounts/switch": 403}})
        self.assertEqual(config["fail"], {"accounts/switch": 403})
        self.assertEqual((await b.switch("10002"))[0], 403)
        await control(b, "POST", "config", {"fail": {}})
        self.assertEqual((await b.switch("10002"))[0], 200)

    async def test_world_reset_restores_start_up_switches_and_data(self):
        b = await self.browser()
        await control(b, "POST", "config", {"scenario": "live-only", "faults": ["switch-403"],
                                            "fail": {"marketdata": 500}, "heartbeat": 0})
        await control(b, "POST", "reset", {"world": True})
        _, config = await control(b, "GET", "config")
        self.assertEqual(config, {"scenario": "default", "faults": {}, "fail": {}, "heartbeat": 1.0})
        _, state = await control(b, "GET", "state")
        self.assertEqual([a["id"] for a in state["world"]["accounts"]], [10001, 10002, 20001])
        _, log = await control(b, "GET", "requests")
        self.assertEqual(log, [])

    async def test_push_upgrade_refusals(self):
        b = await self.browser()
        anonymous = await self.browser(login=False)
        await anonymous.open_start_page()
        cases = [
            ("query not the web client's", b, dict(query=CONNECT_QUERY.replace("websocket", "long-polling")), 400),
            ("no logged-in session", anonymous, dict(), 401),
            ("foreign origin", b, dict(origin="http://evil.example"), 403),
        ]
        for name, who, kwargs, expected in cases:
            with self.subTest(name):
                with self.assertRaises(Exception) as caught:
                    await who.connect_push(**kwargs)
                self.assertEqual(getattr(caught.exception, "status", None), expected)

    async def test_order_validation(self):
        b = await self.browser()
        base = {"accountId": "10001", "legs": [{"positionEffect": "OPENING", "ratioQuantity": 1, "symbol": "AAPL"}],
                "orderSide": "BUY", "orderType": "LIMIT", "quantity": 10, "limitPrice": 180.0,
                "requestId": "gwt-uid-1000-t", "timeInForce": "DAY"}
        cases = [
            ("valid", {}, 200),
            ("limit without price", {"limitPrice": None}, 400),
            ("sell with positive quantity", {"orderSide": "SELL"}, 400),
            ("unknown account", {"accountId": "999"}, 400),
            ("empty account", {"accountId": ""}, 400),
            ("limit off the 0.01 tick", {"limitPrice": 189.123456789}, 400),
            ("stop off the 0.01 tick", {"orderType": "STOP_LIMIT", "stopPrice": 180.005}, 400),
            ("a fraction of a share", {"quantity": 1.5}, 400),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                order = {k: v for k, v in {**base, **change}.items() if v is not None}
                self.assertEqual((await b.request("POST", "/api/orders/single", order))[0], expected)
        # The pre-check refuses what the order endpoint would, and a symbol it does not know.
        for name, change, expected in [("off tick", {"limitPrice": 180.001}, 400),
                                       ("unknown symbol", {"legs": [{**base["legs"][0], "symbol": "ZZZZ"}]}, 404)]:
            with self.subTest(name):
                status, _ = await b.request("POST", "/api/prospectiveMetrics/orders/single", {**base, **change})
                self.assertEqual(status, expected)


    async def test_cancel_and_close_outcomes(self):
        b = await self.browser()
        close = lambda code, symbol: {"positionKey": {"accountId": "10001", "positionCode": code, "symbol": symbol},
                                      "requestId": "gwt-uid-1000-5f0c"}
        cases = [
            ("cancel a working order", "DELETE", "/api/orders/cancel?accountId=10001&orderChainId=880001", None, 200),
            ("cancel it again", "DELETE", "/api/orders/cancel?accountId=10001&orderChainId=880001", None, 400),
            ("cancel an unknown chain", "DELETE", "/api/orders/cancel?accountId=10001&orderChainId=1", None, 404),
            ("cancel with POST", "POST", "/api/orders/cancel?accountId=10001&orderChainId=880002", None, 405),
            ("close the position without symbol", "POST", "/api/positions/close", close("PC-10001-TSLA", ""), 200),
            ("close it again", "POST", "/api/positions/close", close("PC-10001-TSLA", "TSLA"), 404),
        ]
        for name, method, path, body, expected in cases:
            with self.subTest(name):
                self.assertEqual((await b.request(method, path, body))[0], expected)
        _, state = await control(b, "GET", "state")
        codes = [p["positionKey"]["positionCode"] for p in state["world"]["positions"]["10001"]]
        self.assertNotIn("PC-10001-TSLA", codes)


class PushFaultTest(SimTestCase):
    async def _push(self, *faults):
        b = await self.browser()
        await control(b, "POST", "config", {"faults": list(faults)})
        return await b.connect_push()

    async def test_close_during_initial_messages(self):
        push = await self._push("close-initial")
        await push.wait_for("ACCOUNTS")
        with self.assertRaises(EOFError):
            await push.next_envelopes()
        self.assertEqual((push.end.type, push.end.data), (aiohttp.WSMsgType.CLOSE, 1000))
        self.assertNotIn("1|X", push.frames)

    async def test_close_after_seconds(self):
        push = await self._push("close-after=1.5")
        await push.wait_for("SUMMARY")
        end = await push.until_closed()
        self.assertEqual((end.type, end.data), (aiohttp.WSMsgType.CLOSE, 1000))

    async def test_silent_server_sends_nothing(self):
        push = await self._push("silent")
        with self.assertRaises(asyncio.TimeoutError):
            await push.next_envelopes(timeout=1.5)

    async def test_settings_ws_fail_resets_the_connection(self):
        push = await self._push("settings-ws-fail=0.3")
        await push.wait_for("SUMMARY")
        end = await push.until_closed()
        self.assertNotEqual(end.type, aiohttp.WSMsgType.CLOSE, "a reset, not a close handshake")
        with self.assertRaises(ConnectionError):
            await push.ws.send_str('{"type":"SAVE_USER_SETTINGS"}')

    async def test_garbage_frames_come_before_a_usable_snapshot(self):
        push = await self._push("garbage")
        accounts, seen = await push.wait_for("ACCOUNTS")
        self.assertIsNone(accounts["body"]["availableAccounts"], "the first ACCOUNTS is a broken one")
        accounts, _ = await push.wait_for("ACCOUNTS")
        self.assertEqual(accounts["body"]["currentAccount"]["id"], 10001)
        self.assertIn("5|hello", push.frames)

    async def test_fragmented_messages_reassemble_to_the_same_envelopes(self):
        push = await self._push("fragmented")
        accounts, seen = await push.wait_for("ACCOUNTS")
        self.assertEqual([e["type"] for e in seen], ["INSTRUMENTS", "POSITIONS", "ACCOUNTS"])

    async def test_coalesce_puts_two_envelopes_in_one_frame(self):
        push = await self._push("coalesce")
        # A parser that splits on "|" loses the first envelope of each pair: INSTRUMENTS here.
        _, seen = await push.wait_for("POSITIONS")
        self.assertEqual([e["type"] for e in seen], ["POSITIONS"])
        first = push.frames[1]
        self.assertRegex(first, r'^\d+\|\{"type":"INSTRUMENTS".*\}\d+\|\{"type":"POSITIONS"')

    async def test_oversized_message_exceeds_a_16_mib_limit(self):
        b = await self.browser()
        await control(b, "POST", "config", {"faults": ["oversized"]})
        push = await b.connect_push(max_msg_size=16 * 1024 * 1024)
        await push.wait_for("SUMMARY")
        end = await push.until_closed()
        self.assertEqual(end.type, aiohttp.WSMsgType.ERROR)
        self.assertIn("exceeds limit", str(end.data))


class SessionLifeTest(SimTestCase):
    """Busy market data from a connection's first moment, and web sessions that end."""

    async def test_quotes_from_start_come_before_the_account_list_and_keep_coming(self):
        push = await self._push_with("quotes-from-start=0.05")
        _, seen = await push.wait_for("ACCOUNTS")
        types = [e["type"] for e in seen]
        self.assertEqual(types[0], "QUOTE", "market data before any initial message")
        self.assertGreater(types.count("QUOTE"), 1)
        await push.wait_for("SUMMARY")
        later = await push.drain(0.5)
        self.assertGreaterEqual([e["type"] for e in later].count("QUOTE"), 3)

    async def _push_with(self, *faults):
        b = await self.browser()
        await control(b, "POST", "config", {"faults": list(faults)})
        return await b.connect_push()

    async def test_expire_on_command_closes_push_and_refuses_requests(self):
        b = await self.browser()
        other = await self.browser()
        push = await b.connect_push()
        await push.wait_for("SUMMARY")
        _, state = await control(b, "GET", "state")
        mine = [c["session"] for c in state["connections"]][0]
        status, answer = await control(b, "POST", "expire", {"session": mine})
        self.assertEqual((status, answer), (200, {"expired": [mine]}))
        end = await push.until_closed()
        self.assertEqual((end.type, end.data), (aiohttp.WSMsgType.CLOSE, 1000))
        status, body = await b.request("GET", "/api/users/settings")
        self.assertEqual(status, 401)
        self.assertEqual(json.loads(body)["errorCode"], "SESSION_EXPIRED")
        with self.assertRaises(aiohttp.WSServerHandshakeError) as refused:
            await b.connect_push()
        self.assertEqual(refused.exception.status, 401)
        # The other session lives on; a fresh login works again.
        self.assertEqual((await other.request("GET", "/api/users/settings"))[0], 200)
        again = await self.browser()
        self.assertEqual((await again.request("GET", "/api/users/settings"))[0], 200)

    async def test_expire_can_leave_the_push_connection_open(self):
        b = await self.browser()
        push = await b.connect_push()
        await push.wait_for("SUMMARY")
        await control(b, "POST", "expire", {"close_push": False})
        self.assertEqual((await b.request("GET", "/api/users/settings"))[0], 401)
        await control(b, "POST", "push", {"type": "QUOTE", "body": [{"symbol": "AAPL", "bid": 1.5}]})
        quote, _ = await push.wait_for("QUOTE", timeout=5)
        self.assertEqual(quote["body"][0]["bid"], 1.5)

    async def test_expire_without_a_number_ends_every_session(self):
        first, second = await self.browser(), await self.browser()
        _, answer = await control(first, "POST", "expire", {})
        self.assertEqual(len(answer["expired"]), 2)
        for b in (first, second):
            self.assertEqual((await b.request("GET", "/api/users/settings"))[0], 401)

    async def test_session_ttl_ends_the_session_after_its_time(self):
        b = await self.browser()
        await control(b, "POST", "config", {"faults": ["session-ttl=0.5"]})
        late = await self.browser()  # logged in while the switch is on
        push = await late.connect_push()
        await push.wait_for("ACCOUNTS")
        end = await push.until_closed(timeout=5)
        self.assertEqual((end.type, end.data), (aiohttp.WSMsgType.CLOSE, 1000))
        self.assertEqual((await late.request("GET", "/api/users/settings"))[0], 401)
        self.assertEqual((await b.request("GET", "/api/users/settings"))[0], 200, "logged in before the switch")

    async def test_metrics_change_reaches_only_new_connections(self):
        b = await self.browser()
        old = await b.connect_push()
        await old.wait_for("SUMMARY")
        status, _ = await control(b, "POST", "metrics", {"accountId": "10001", "metrics": {"equity": 99999.5}})
        self.assertEqual(status, 200)
        self.assertNotIn("ACCOUNT_METRICS", [e["type"] for e in await old.drain(0.3)])
        new = await b.connect_push()
        metrics = [e for e in (await new.wait_for("ORDERS"))[1]
                   if e["type"] == "ACCOUNT_METRICS" and e.get("accountId") == "10001"]
        self.assertEqual(metrics[-1]["body"]["allMetrics"]["equity"], 99999.5)
        status, _ = await control(b, "POST", "metrics", {"accountId": "nope", "metrics": {}})
        self.assertEqual(status, 400)


class ProcessTest(unittest.IsolatedAsyncioTestCase):
    def test_a_second_sigterm_during_shutdown_still_exits_0(self):
        sim = SimProcess()
        try:
            sim.proc.send_signal(signal.SIGTERM)
            sim.proc.send_signal(signal.SIGTERM)
            self.assertEqual(sim.proc.wait(timeout=30), 0)
        finally:
            sim.stop()

    async def test_tls_with_generated_ca_and_sigterm(self):
        with tempfile.TemporaryDirectory() as certs:
            sim = SimProcess("--tls", "--cert-dir", certs)
            try:
                self.assertRegex(sim.url, r"^https://localhost:\d+$")
                context = ssl.create_default_context(cafile=str(Path(certs) / "ca.pem"))
                b = await logged_in(sim.url, context)
                push = await b.connect_push()
                await push.wait_for("ACCOUNTS")
                sim.proc.send_signal(signal.SIGTERM)
                code = sim.proc.wait(timeout=10)
                out = sim.proc.stdout.read()
                self.assertEqual(code, 0)
                self.assertEqual(out, "", "only the URL line goes to stdout")
                await b.close()
            finally:
                sim.stop()


if __name__ == "__main__":
    unittest.main()
