"""Scripted platform data, one builder per scenario.

The demo user owns three accounts in the default scenario:

    10001  DEMO10001  paper, current after login, has short-locate data and a stored stock route
    10002  DEMO10002  paper, no short-locate data, no stored stock route (default route NSDQ)
    20001  LIVE20001  live (paperMoney false)

Records are written in the platform's wire form: account ids are JSON numbers in the account list
and texts elsewhere; orders come the way the platform sends them (signed quantity, timeInForce,
createdTime, an instruments map) and only some carry side/tif/instrument of their own.
"""

import copy
import time
from typing import Callable, Dict, List, Optional

from .world import World

ROUTE_KEY = "DEFAULT_ORDER_ROUTE_{} STOCK"

PAPER_1 = {"id": 10001, "accountCode": "DEMO10001", "paperMoney": True, "cashType": "MARGIN",
           "tradeAssetTypes": ["STOCK", "ETF"], "currency": "USD"}
PAPER_2 = {"id": 10002, "accountCode": "DEMO10002", "paperMoney": True, "cashType": "CASH",
           "tradeAssetTypes": ["STOCK"], "currency": "USD"}
LIVE_1 = {"id": 20001, "accountCode": "LIVE20001", "paperMoney": False, "cashType": "MARGIN",
          "tradeAssetTypes": ["STOCK", "ETF", "OPTION"], "currency": "USD"}
# An account whose kind the platform does not state: the client must treat it as live.
UNSTATED_1 = {"id": 30001, "accountCode": "ACCT30001", "cashType": "MARGIN", "currency": "USD"}


def _instrument(iid, symbol, description, kind, price_increment=0.01, extra=None):
    return {
        "id": iid, "symbol": symbol, "description": description, "type": kind, "subtype": "COMMON",
        "currency": "USD", "currencyPrecision": 2, "precision": 2, "pipsSize": 0.01,
        "quantityIncrement": 1.0, "quantityPrecision": 0, "priceIncrement": price_increment,
        "lotSize": 1.0, "multiplier": 1.0, "open": True,
        "tradingHours": "09:30-16:00 America/New_York",
        "additionalFields": {"exchange": "NASDAQ", "shortable": "true", **(extra or {})},
    }


def _instruments() -> List[dict]:
    return [
        _instrument(5001, "AAPL", "Apple Inc.", "STOCK"),
        _instrument(5002, "MSFT", "Microsoft Corporation", "STOCK"),
        _instrument(5003, "TSLA", "Tesla, Inc.", "STOCK"),
        _instrument(5004, "SPY", "SPDR S&P 500 ETF Trust", "ETF", extra={"exchange": "ARCA"}),
        _instrument(5005, "GME", "GameStop Corp.", "STOCK", extra={"exchange": "NYSE", "hardToBorrow": "true"}),
        # A text id and a non-ASCII description, both as the platform may send them.
        _instrument("5006", "SCGLY", "Société Générale — ADR", "STOCK", extra={"exchange": "OTC"}),
        # Orders for this symbol are always rejected.
        _instrument(5007, "RJCT", "Rejection Test Corp.", "STOCK"),
    ]


def _quotes(now: int) -> Dict[str, dict]:
    prices = {"AAPL": 189.52, "MSFT": 411.2, "TSLA": 175.05, "SPY": 512.34, "GME": 23.1,
              "SCGLY": 5.42, "RJCT": 1.0}
    return {s: {"symbol": s, "bid": round(p - 0.02, 2), "ask": round(p + 0.02, 2), "markPrice": p, "date": now}
            for s, p in prices.items()}


def _metrics(available: float, equity: float, open_pl: float) -> dict:
    return {
        "availableFunds": available, "openPl": open_pl, "equity": equity, "initialMargin": 2510.25,
        "maintenanceMargin": 1882.69, "netLiquidation": equity, "cashWithoutLoan": available,
        "stockBuyingPower": available * 4, "settledFunds": None, "dayClosedPl": 125.5,
        "dayNetPl": 125.5 + open_pl, "dayOpenPl": open_pl,
    }


def _position(account: str, code: str, iid, quantity: float, cost_basis: float, now: int,
              symbol: Optional[str]) -> dict:
    position = {
        "uid": f"pos-{code}", "accountId": account,
        "positionKey": {"instrumentId": iid, "positionCode": code},
        "quantity": quantity, "cost": round(abs(quantity) * cost_basis, 2), "costBasis": cost_basis,
        "openCost": round(abs(quantity) * cost_basis, 2), "marginRate": 0.25,
        "time": now - 86_400_000, "modifiedTime": now - 3_600_000, "userLogin": "web-trader",
        "takeProfit": None, "stopLoss": None,
    }
    if symbol is not None:
        position["symbol"] = symbol
    return position


def _order(oid: int, symbol: str, iid, quantity: float, order_type: str, status: str, now: int,
           limit: Optional[float] = None, filled: float = 0.0, average: Optional[float] = None,
           complete: bool = False, account: Optional[str] = None, stop: Optional[float] = None) -> dict:
    """An order as the platform sends it; complete=True adds the fields the platform often omits."""
    remaining = abs(quantity) - filled
    order = {
        "orderId": oid, "orderCode": f"SIM{oid}", "version": 1, "clientOrderId": f"gwt-uid-{oid % 9000 + 1000}-web",
        "actionCode": "NEW", "legCount": 1, "type": order_type, "status": status,
        "finalStatus": status in ("COMPLETED", "CANCELED", "REJECTED", "EXPIRED"),
        "legs": [{"instrument": symbol, "positionEffect": "OPENING", "price": limit, "legRatio": 1.0,
                  "quantity": abs(quantity), "filledQuantity": filled, "remainingQuantity": remaining,
                  "averagePrice": average}],
        "orderChainId": oid, "quantity": quantity, "limitPrice": limit, "stopPrice": stop, "averagePrice": average,
        "filledQuantity": filled, "remainingQuantity": remaining, "timeInForce": "DAY",
        "instruments": {symbol: {"id": iid, "symbol": symbol}},
        "createdTime": now - 1_800_000, "modifiedTime": now - 600_000,
    }
    if filled:
        order["lastFillTime"] = now - 900_000
    if complete:
        order.update({"account": account, "instrument": symbol, "side": "SELL" if quantity < 0 else "BUY",
                      "tif": "DAY", "issueTime": "2024-01-02T14:30:00Z", "transactionTime": "2024-01-02T14:31:00Z"})
    return order


def _locate_order(oid: int, account: dict, symbol: str, quantity: int, state: str, provider: str,
                  now: int, offered: int, price: float, filled: int = 0, expires: int = 0) -> dict:
    return {
        "orderId": oid, "accountId": str(account["id"]), "accountCode": account["accountCode"],
        "createdTime": now - 3_600_000, "state": state, "symbol": symbol, "requestedQuantity": quantity,
        "offerQuantity": offered, "filledQuantity": filled, "offerPrice": price,
        "fillPrice": price if filled else 0.0, "totalPrice": round(offered * price, 4), "provider": provider,
        "expiresIn": expires,
    }


def _base(accounts: List[dict], current: Optional[dict]) -> World:
    now = int(time.time() * 1000)
    world = World(accounts=copy.deepcopy(accounts), initial_current=str(current["id"]) if current else None)
    world.instruments = _instruments()
    world.quotes = _quotes(now)
    world.metrics = {
        "10001": _metrics(48_210.4, 102_345.67, 1_234.5),
        "10002": _metrics(9_800.0, 10_250.0, -45.25),
        "20001": _metrics(2_500.0, 3_100.0, 12.0),
        "30001": _metrics(1_000.0, 1_000.0, 0.0),
    }
    world.positions = {
        "10001": [
            _position("10001", "PC-10001-AAPL", 5001, 100.0, 150.25, now, "AAPL"),
            _position("10001", "PC-10001-SPY", 5004, -20.0, 515.1, now, "SPY"),
            # No symbol: the client fills it in from the instrument list (instrument 5003 = TSLA).
            _position("10001", "PC-10001-TSLA", 5003, 15.0, 180.0, now, None),
        ],
        "10002": [_position("10002", "PC-10002-MSFT", 5002, 5.0, 400.0, now, "MSFT")],
        "20001": [_position("20001", "PC-20001-SPY", "5004", 2.0, 500.0, now, "SPY")],
        "30001": [],
    }
    world.orders = {
        "10001": [
            _order(880001, "AAPL", 5001, 10.0, "LIMIT", "WORKING", now, limit=185.0),
            _order(880002, "SPY", 5004, -5.0, "STOP_MARKET", "WORKING", now, stop=500.0),
            _order(880003, "RJCT", 5007, 50.0, "LIMIT", "REJECTED", now, limit=1.0),
            _order(880004, "MSFT", 5002, 3.0, "MARKET", "COMPLETED", now, filled=3.0, average=410.9,
                   complete=True, account="10001"),
        ],
        "10002": [_order(880101, "MSFT", 5002, -2.0, "LIMIT", "WORKING", now, limit=420.0)],
        "20001": [_order(880201, "SPY", 5004, 1.0, "LIMIT", "WORKING", now, limit=500.0)],
        "30001": [],
    }
    # Trade-log messages that go with the rejected order above (the first entry is not a rejection).
    world.trade_log = {
        "10001": [
            {"messageCategory": "SYSTEM", "parametersTO": {"text": "Welcome"}},
            {"messageCategory": "TRADE_LOG",
             "parametersTO": {"orderStatus": "REJECTED", "rejectReason": "Not enough buying power",
                              "symbol": "RJCT", "orderKey": "SIM880003", "orderCode": "SIM880003"}},
        ],
    }
    world.locate_destinations = {"10001": ["LOCA", "LOCB", "LOCC"]}
    world.locate_orders = {
        "10001": [
            _locate_order(7001, PAPER_1, "GME", 500, "LOCATE_OFFER_RECEIVED", "LOCA", now, 500, 0.035,
                          expires=now + 600_000),
            _locate_order(7002, PAPER_1, "TSLA", 200, "LOCATE_FILLED", "LOCB", now, 200, 0.02, filled=200),
        ],
    }
    world.default_routes = {"10001": {"STOCK": "ARCA", "ETF": "ARCA"}, "10002": {"STOCK": "NSDQ"},
                            "20001": {"STOCK": "SMART"}, "30001": {"STOCK": "SMART"}}
    # The web client stores a default stock route for the account the user works on.
    world.settings = {"CHART_THEME": "dark", "LAYOUT": "{\"panels\":2,\"watchlist\":[\"AAPL\",\"SPY\"]}"}
    if current:
        world.settings[ROUTE_KEY.format(current["id"])] = world.default_routes[str(current["id"])]["STOCK"]
    world.history = {
        acct: [
            _order(890001, "AAPL", 5001, 10.0, "MARKET", "COMPLETED", now, filled=10.0, average=189.4),
            _order(890002, "TSLA", 5003, -5.0, "LIMIT", "CANCELED", now, limit=190.0),
            _order(890003, "RJCT", 5007, 100.0, "LIMIT", "REJECTED", now, limit=1.0),
        ]
        for acct in ("10001", "10002", "20001", "30001")
    }
    return world


def _without_user_routes(world: World) -> World:
    world.settings = {k: v for k, v in world.settings.items() if not k.startswith("DEFAULT_ORDER_ROUTE_")}
    return world


def default() -> World:
    return _base([PAPER_1, PAPER_2, LIVE_1], PAPER_1)


def live_only() -> World:
    return _base([LIVE_1], LIVE_1)


def live_current() -> World:
    return _base([PAPER_1, PAPER_2, LIVE_1], LIVE_1)


def paper_unstated() -> World:
    return _base([UNSTATED_1, PAPER_1], UNSTATED_1)


def no_accounts() -> World:
    world = _base([], None)
    world.default_routes = {}
    return _without_user_routes(world)


def no_current() -> World:
    return _base([PAPER_1, PAPER_2, LIVE_1], None)


def no_user_route() -> World:
    return _without_user_routes(default())


def no_route() -> World:
    world = _without_user_routes(default())
    world.default_routes = {acct: {t: r for t, r in routes.items() if t != "STOCK"}
                            for acct, routes in world.default_routes.items()}
    world.default_routes["10001"] = {"ETF": "ARCA"}
    return world


def without_legs() -> World:
    """The default, and account 10001 has two working orders that come without legs: their
    figures are the order's own, the quantity signed (negative for a sale)."""
    world = default()
    now = int(time.time() * 1000)
    for oid, symbol, iid, quantity, limit in ((880005, "TSLA", 5003, -3.0, 180.0), (880006, "GME", 5005, 7.0, 22.5)):
        order = _order(oid, symbol, iid, quantity, "LIMIT", "WORKING", now, limit=limit, complete=True,
                       account="10001")
        del order["legs"]
        order["legCount"] = 0
        world.orders["10001"].append(order)
    return world


def locates_both() -> World:
    world = default()
    now = int(time.time() * 1000)
    world.locate_destinations["10002"] = ["LOCZ"]
    world.locate_orders["10002"] = [
        _locate_order(7101, PAPER_2, "GME", 100, "PRICE_INQUIRED", "LOCZ", now, 0, 0.0)]
    return world


def locate_expired() -> World:
    world = default()
    now = int(time.time() * 1000)
    world.locate_orders["10001"].append(
        _locate_order(7003, PAPER_1, "GME", 300, "LOCATE_OFFER_RECEIVED", "LOCA", now, 300, 0.04,
                      expires=now - 60_000))
    return world


SCENARIOS: Dict[str, tuple] = {
    "default": (default, "paper 10001 current, paper 10002 and live 20001 available; 10001 has 3 "
                "short-locate destinations and 2 locate orders, 10002 none (carry-over after a switch)"),
    "live-only": (live_only, "only the live account 20001, current"),
    "live-current": (live_current, "the default accounts, with the live account 20001 current"),
    "paper-unstated": (paper_unstated, "account 30001 without paperMoney (counts as live) current, paper 10001 available"),
    "no-accounts": (no_accounts, "ACCOUNTS with an empty list and no current account"),
    "no-current": (no_current, "the default accounts listed, but none is current"),
    "no-user-route": (no_user_route, "the default, but user settings hold no DEFAULT_ORDER_ROUTE_* key"),
    "no-route": (no_route, "no-user-route, and the default-routes map has no STOCK route for any account"),
    "without-legs": (without_legs, "the default, and 10001 has orders 880005 (SELL 3 TSLA) and 880006 (BUY 7 GME) "
                     "without legs"),
    "locates-both": (locates_both, "the default, and 10002 has its own destination LOCZ and locate order 7101"),
    "locate-expired": (locate_expired, "the default, and 10001 has locate order 7003, an offer whose expiry "
                       "passed a minute before the start"),
}


def build(name: str) -> World:
    if name not in SCENARIOS:
        raise ValueError(f"unknown scenario {name!r}; known: {', '.join(SCENARIOS)}")
    builder: Callable[[], World] = SCENARIOS[name][0]
    return builder()
