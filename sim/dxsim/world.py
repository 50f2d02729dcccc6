"""The platform's mutable data and the trading actions on it.

Nothing here knows HTTP or WebSockets: the routes validate requests, call these actions and push
the changed records. Orders, positions and locate orders are kept in the platform's wire form so
they can be pushed as they are.
"""

import copy
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional

FINAL_STATUSES = ("COMPLETED", "CANCELED", "REJECTED", "EXPIRED")
ALWAYS_REJECTED = ("RJCT",)


def now_ms() -> int:
    return int(time.time() * 1000)


class ActionError(Exception):
    """A refused action; status is the HTTP status the platform answers with."""

    def __init__(self, status: int, code: str, description: str) -> None:
        super().__init__(description)
        self.status, self.code, self.description = status, code, description


@dataclass
class World:
    accounts: List[dict]
    initial_current: Optional[str]
    instruments: List[dict] = field(default_factory=list)
    quotes: Dict[str, dict] = field(default_factory=dict)
    metrics: Dict[str, dict] = field(default_factory=dict)
    positions: Dict[str, List[dict]] = field(default_factory=dict)
    orders: Dict[str, List[dict]] = field(default_factory=dict)
    history: Dict[str, List[dict]] = field(default_factory=dict)
    trade_log: Dict[str, List[dict]] = field(default_factory=dict)
    locate_destinations: Dict[str, List[str]] = field(default_factory=dict)
    locate_orders: Dict[str, List[dict]] = field(default_factory=dict)
    default_routes: Dict[str, Dict[str, str]] = field(default_factory=dict)
    settings: Dict[str, str] = field(default_factory=dict)
    next_order_id: int = 900001
    next_locate_id: int = 7201

    # ----- look-ups -----

    def account(self, account_id: str) -> Optional[dict]:
        return next((a for a in self.accounts if str(a["id"]) == account_id), None)

    def require_account(self, account_id: str) -> dict:
        account = self.account(account_id)
        if account is None:
            raise ActionError(400, "ACCOUNT_NOT_FOUND", f"Account {account_id!r} is not available to this user")
        return account

    def instrument(self, symbol: str) -> Optional[dict]:
        return next((i for i in self.instruments if i["symbol"] == symbol), None)

    def price(self, symbol: str) -> float:
        quote = self.quotes.get(symbol)
        return quote["markPrice"] if quote else 100.0

    # ----- orders and positions -----

    def place_order(self, account_id: str, symbol: str, quantity: float, order_type: str, tif: str,
                    request_id: str, position_effect: str, limit: Optional[float], stop: Optional[float],
                    routing: Optional[dict], forced_reject: Optional[str] = None) -> dict:
        """Books a new order; returns {"order", "reject_reason", "position_changed"}. With
        `forced_reject` the order is rejected with that reason whatever it is."""
        self.require_account(account_id)
        instrument = self.instrument(symbol)
        oid = self.next_order_id
        self.next_order_id += 1
        t = now_ms()
        order = {
            "orderId": oid, "orderCode": f"SIM{oid}", "version": 1, "clientOrderId": request_id,
            "actionCode": "NEW", "legCount": 1, "type": order_type, "status": "WORKING", "finalStatus": False,
            "legs": [{"instrument": symbol, "positionEffect": position_effect, "price": limit, "legRatio": 1.0,
                      "quantity": abs(quantity), "filledQuantity": 0.0, "remainingQuantity": abs(quantity),
                      "averagePrice": None}],
            "orderChainId": oid, "quantity": quantity, "limitPrice": limit, "stopPrice": stop,
            "averagePrice": None, "filledQuantity": 0.0, "remainingQuantity": abs(quantity),
            "timeInForce": tif, "instruments": {symbol: {"id": instrument["id"] if instrument else None,
                                                         "symbol": symbol}},
            "createdTime": t, "modifiedTime": t,
        }
        if routing:
            order["additionalParameters"] = dict(routing)
        reject_reason = forced_reject
        if reject_reason:
            pass
        elif instrument is None:
            reject_reason = f"Unknown instrument {symbol}"
        elif symbol in ALWAYS_REJECTED:
            reject_reason = "Not enough buying power"
        position_changed = False
        if reject_reason:
            order.update(status="REJECTED", finalStatus=True)
        elif order_type == "MARKET":
            self._fill(order, self.price(symbol), t)
            self._apply_fill(account_id, instrument, quantity, self.price(symbol), t)
            position_changed = True
        self.orders.setdefault(account_id, []).append(order)
        return {"order": order, "reject_reason": reject_reason, "position_changed": position_changed}

    @staticmethod
    def _fill(order: dict, price: float, t: int) -> None:
        qty = abs(order["quantity"])
        order.update(status="COMPLETED", finalStatus=True, filledQuantity=qty, remainingQuantity=0.0,
                     averagePrice=price, lastFillTime=t, modifiedTime=t, version=order["version"] + 1)
        order["legs"][0].update(filledQuantity=qty, remainingQuantity=0.0, averagePrice=price)

    def _apply_fill(self, account_id: str, instrument: dict, quantity: float, price: float, t: int) -> None:
        positions = self.positions.setdefault(account_id, [])
        held = next((p for p in positions if p.get("symbol") == instrument["symbol"]
                     or str(p["positionKey"].get("instrumentId")) == str(instrument["id"])), None)
        if held is None:
            code = f"PC-{account_id}-{instrument['symbol']}-{t}"
            positions.append({
                "uid": f"pos-{code}", "accountId": account_id,
                "positionKey": {"instrumentId": instrument["id"], "positionCode": code},
                "quantity": quantity, "cost": round(abs(quantity) * price, 2), "costBasis": price,
                "openCost": round(abs(quantity) * price, 2), "marginRate": 0.25, "time": t, "modifiedTime": t,
                "userLogin": "web-trader", "takeProfit": None, "stopLoss": None, "symbol": instrument["symbol"],
            })
            return
        held["quantity"] += quantity
        held["modifiedTime"] = t
        if held["quantity"] == 0:
            positions.remove(held)

    def cancel_order(self, account_id: str, chain_id: str) -> dict:
        self.require_account(account_id)
        order = next((o for o in self.orders.get(account_id, []) if str(o["orderChainId"]) == chain_id), None)
        if order is None:
            raise ActionError(404, "ORDER_NOT_FOUND", f"No order chain {chain_id!r} in account {account_id}")
        if order["status"] in FINAL_STATUSES:
            raise ActionError(400, "ORDER_NOT_WORKING", f"Order chain {chain_id} is {order['status']}")
        order.update(status="CANCELED", finalStatus=True, modifiedTime=now_ms(), version=order["version"] + 1)
        return order

    def close_position(self, account_id: str, position_code: str, symbol: str, request_id: str) -> dict:
        self.require_account(account_id)
        positions = self.positions.get(account_id, [])
        held = next((p for p in positions if p["positionKey"].get("positionCode") == position_code), None)
        if held is None:
            raise ActionError(404, "POSITION_NOT_FOUND", f"No position {position_code!r} in account {account_id}")
        instrument_symbol = held.get("symbol") or next(
            (i["symbol"] for i in self.instruments
             if str(i["id"]) == str(held["positionKey"].get("instrumentId"))), symbol)
        closing = self.place_order(account_id, instrument_symbol, -held["quantity"], "MARKET", "DAY",
                                   request_id, "CLOSING", None, None, None)
        if held in positions:  # the fill did not net it out (e.g. a position without known instrument)
            positions.remove(held)
        return closing["order"]

    def history_orders(self, account_id: Optional[str], from_ms: int, to_ms: int) -> List[dict]:
        """Today's scripted orders plus those placed in this run, time stamps set inside the window."""
        if account_id is None:
            return []
        placed = [o for o in self.orders.get(account_id, []) if o["orderId"] >= 900001]
        orders = copy.deepcopy(self.history.get(account_id, [])) + copy.deepcopy(placed)
        span = max(to_ms - from_ms, 0)
        for n, order in enumerate(orders, start=1):
            t = from_ms + span * n // (len(orders) + 1)
            order["createdTime"] = t
            order["modifiedTime"] = t
            if "lastFillTime" in order:
                order["lastFillTime"] = t
        return orders

    # ----- short locates -----

    def _locate(self, account_id: str, locate_id: str) -> dict:
        order = next((o for o in self.locate_orders.get(account_id, []) if str(o["orderId"]) == locate_id), None)
        if order is None:
            raise ActionError(404, "LOCATE_NOT_FOUND", f"No short locate {locate_id!r} in account {account_id}")
        return order

    def issue_locate(self, account_id: str, symbol: str, quantity: int) -> dict:
        account = self.require_account(account_id)
        destinations = self.locate_destinations.get(account_id) or ["LOCA"]
        oid = self.next_locate_id
        self.next_locate_id += 1
        order = {
            "orderId": oid, "accountId": account_id, "accountCode": account.get("accountCode", account_id),
            "createdTime": now_ms(), "state": "PRICE_INQUIRED", "symbol": symbol, "requestedQuantity": quantity,
            "offerQuantity": 0, "filledQuantity": 0, "offerPrice": 0.0, "fillPrice": 0.0, "totalPrice": 0.0,
            "provider": destinations[0], "expiresIn": 0,
        }
        self.locate_orders.setdefault(account_id, []).append(order)
        return order

    def offer_locate(self, account_id: str, locate_id: str) -> dict:
        order = self._locate(account_id, locate_id)
        rate = 0.025
        order.update(state="LOCATE_OFFER_RECEIVED", offerQuantity=order["requestedQuantity"], offerPrice=rate,
                     totalPrice=round(order["requestedQuantity"] * rate, 4), expiresIn=now_ms() + 600_000)
        return order

    def accept_locate(self, account_id: str, locate_id: str) -> dict:
        self.require_account(account_id)
        order = self._locate(account_id, locate_id)
        if order["state"] != "LOCATE_OFFER_RECEIVED":
            raise ActionError(400, "LOCATE_NOT_OFFERED", f"Short locate {locate_id} is {order['state']}")
        if 0 < order.get("expiresIn", 0) <= now_ms():
            raise ActionError(400, "LOCATE_OFFER_EXPIRED", f"The offer for short locate {locate_id} has expired")
        order["state"] = "LOCATE_OFFER_ACCEPTED"
        return order

    def fill_locate(self, account_id: str, locate_id: str) -> dict:
        order = self._locate(account_id, locate_id)
        order.update(state="LOCATE_FILLED", filledQuantity=order["offerQuantity"], fillPrice=order["offerPrice"])
        return order

    def decline_locate(self, account_id: str, locate_id: str) -> dict:
        self.require_account(account_id)
        order = self._locate(account_id, locate_id)
        if order["state"] != "LOCATE_OFFER_RECEIVED":
            raise ActionError(400, "LOCATE_NOT_OFFERED", f"Short locate {locate_id} is {order['state']}")
        self.locate_orders[account_id].remove(order)
        return order

    def to_json(self) -> dict:
        return {k: copy.deepcopy(v) for k, v in self.__dict__.items()}
