"""The gateway's order book: placing, modifying, cancelling and filling orders.

The book knows nothing about sockets: every operation returns the events the
gateway must report, in order, and the gateway encodes them per connection.
Events are tuples:
  ("open_order", Order)          ("order_status", Order)
  ("execution", Execution)       ("commission", Execution)
  ("error", ident, code, text)
"""

from __future__ import annotations

import dataclasses
import decimal
import time

from . import scenarios
from .history import execution_time_text
from .model import Execution, Order
from .scenarios import PositionRow, Scenario

D = decimal.Decimal

def _off_tick_message(details, values: dict[str, str]) -> str | None:
    """The gateway's error 110 for a limit or stop price that is not a multiple of the
    contract's minimum tick (a what-if order gets it too)."""
    if details.min_tick <= 0:
        return None
    tick = D(repr(float(details.min_tick)))
    for name in ("lmtPrice", "auxPrice"):
        text = values.get(name) or ""
        try:
            price = D(text)
        except decimal.InvalidOperation:
            continue
        if price.is_finite() and price < D("1.7e308") and price % tick != 0:
            return "The price does not conform to the minimum price variation for this contract."
    return None


def _price(text: str | None) -> float | None:
    if text in (None, ""):
        return None
    try:
        value = float(text)
    except ValueError:
        return None
    return None if value >= 1.7e308 else value


class OrderBook:
    def __init__(self, scenario: Scenario):
        self.scenario = scenario
        self.orders: dict[int, Order] = {o.order_id: o for o in scenario.orders}
        self.order_conn: dict[int, int] = {}  # order id -> connection number that placed it
        self.executions: list[Execution] = []
        self.next_order_id = max([scenario.next_order_id] + [o.order_id + 1 for o in scenario.orders])
        self._next_perm = 1500000000
        # Set by the gateway from the hostile-reject switch: the reason every new order is rejected with.
        self.forced_reject: str | None = None
        self._next_exec = 0

    # ---- queries -------------------------------------------------------
    def working_orders(self, client_id: int | None = None) -> list[Order]:
        """Working orders in id order; with a client id only that client's
        (orders entered in TWS itself carry client id 0)."""
        return [o for o in sorted(self.orders.values(), key=lambda o: o.order_id)
                if o.is_working() and (client_id is None or o.client_id == client_id)]

    # ---- placing -------------------------------------------------------
    def place(self, conn: int, client_id: int, values: dict[str, str],
              reject_reason: str | None = None) -> tuple[list, float | None]:
        """Place or modify an order. Returns (events, fill price or None when
        the order stays working). With `reject_reason` a new order passes its what-if
        check but is rejected when placed (error 201), as an exchange's own checks may."""
        order_id = int(values["orderId"])
        existing = self.orders.get(order_id)
        if existing is not None and not (existing.is_working() and existing.client_id == client_id):
            return [("error", order_id, 103, "Duplicate order id")], None

        details = self._find_contract(values)
        if details is None:
            return [("error", order_id, 200, "No security definition has been found for the request")], None

        try:
            quantity = D(values.get("totalQuantity", ""))
        except decimal.InvalidOperation:
            quantity = D(0)
        order_type = values.get("orderType", "")
        lmt = _price(values.get("lmtPrice"))
        aux = _price(values.get("auxPrice"))
        account = values.get("account", "") or (self.scenario.accounts[0] if self.scenario.accounts else "")

        off_tick = _off_tick_message(details, values)
        if off_tick is not None:
            return [("error", order_id, 110, off_tick)], None

        if values.get("whatIf") == "1":
            return self._what_if(order_id, client_id, account, details, values, quantity, order_type, lmt, aux), None

        reject = None
        if reject_reason is not None and existing is None:
            reject = reject_reason
        elif self.forced_reject is not None and existing is None:
            reject = self.forced_reject
        elif details.contract.symbol in scenarios.REJECTED_SYMBOLS:
            reject = scenarios.REJECTED_SYMBOLS[details.contract.symbol]
        elif quantity <= 0:
            reject = "The order quantity must be greater than zero."
        elif order_type in ("LMT", "STP LMT") and lmt is None:
            reject = "A limit price is required for this order type."
        elif account not in self.scenario.accounts:
            reject = f"Account {account} is not a managed account."
        elif values.get("action") not in ("BUY", "SELL", "SSHORT"):
            reject = f"Invalid action {values.get('action', '')!r}."

        if existing is not None:
            order = existing
            if reject is None:
                order.total_quantity = quantity
                order.order_type = order_type
                order.lmt_price = lmt
                order.aux_price = aux
                order.tif = values.get("tif", "") or "DAY"
        else:
            self._next_perm += 1
            order = Order(order_id=order_id, client_id=client_id, perm_id=self._next_perm, account=account,
                          contract=_routing_contract(details, values), action=values.get("action", ""),
                          total_quantity=quantity, order_type=order_type, lmt_price=lmt, aux_price=aux,
                          tif=values.get("tif", "") or "DAY", order_ref=values.get("orderRef", ""),
                          outside_rth=values.get("outsideRth") == "1", status="Submitted")
            self.orders[order_id] = order
            self.order_conn[order_id] = conn
            self.next_order_id = max(self.next_order_id, order_id + 1)

        if reject is not None:
            if existing is not None:
                return [("error", order_id, 201, "Order rejected - reason:" + reject)], None
            order.status = "Inactive"
            return [("open_order", order.copy()), ("order_status", order.copy()),
                    ("error", order_id, 201, "Order rejected - reason:" + reject)], None

        events = [("open_order", order.copy()), ("order_status", order.copy())]
        if existing is None and self._is_held_short_sale(order):
            # TWS says so before it reports the order; the order is live, but not filled.
            return [("error", order_id, 404, "Order held while securities are located.")] + events, None
        return events, self._fill_price(order, details.last_price)

    def _is_held_short_sale(self, order: Order) -> bool:
        """A sale of more than the account holds, of a symbol with no shares to borrow."""
        if order.action not in ("SELL", "SSHORT") or order.contract.symbol not in scenarios.HARD_TO_BORROW:
            return False
        held = sum((row.quantity for row in self.scenario.positions
                    if row.account == order.account and row.contract.symbol == order.contract.symbol), D(0))
        return order.total_quantity > held

    def _what_if(self, order_id, client_id, account, details, values, quantity, order_type, lmt, aux) -> list:
        """A what-if order: nothing is booked; one OPEN_ORDER with whatIf set carries the
        preview in its order state, or an ERR_MSG refuses it."""
        symbol = details.contract.symbol
        if symbol in scenarios.REJECTED_SYMBOLS:
            return [("error", order_id, 201, "Order rejected - reason:" + scenarios.REJECTED_SYMBOLS[symbol])]
        if quantity <= 0:
            return [("error", order_id, 201, "Order rejected - reason:The order quantity must be greater than zero.")]
        if account not in self.scenario.accounts:
            return [("error", order_id, 201, f"Order rejected - reason:Account {account} is not a managed account.")]
        price = lmt if lmt is not None else (aux if aux is not None else details.last_price)
        notional = float(quantity) * price
        preview = what_if_preview(notional, float(quantity))
        order = Order(order_id=order_id, client_id=client_id, perm_id=0, account=account,
                      contract=_routing_contract(details, values), action=values.get("action", ""),
                      total_quantity=quantity, order_type=order_type, lmt_price=lmt, aux_price=aux,
                      tif=values.get("tif", "") or "DAY", status="PreSubmitted")
        return [("what_if", order, preview)]

    @staticmethod
    def _fill_price(order: Order, last: float) -> float | None:
        """Market orders fill at the last price; limit orders fill at the last
        price when marketable (buy limit >= last, sell limit <= last)."""
        if order.order_type == "MKT":
            return last
        if order.order_type == "LMT" and order.lmt_price is not None:
            if order.action == "BUY" and order.lmt_price >= last:
                return last
            if order.action != "BUY" and order.lmt_price <= last:
                return last
        return None

    def _find_contract(self, values: dict[str, str]):
        con_id = values.get("conId", "")
        symbol = values.get("symbol", "")
        for d in scenarios.catalog():
            if con_id not in ("", "0"):
                if str(d.contract.con_id) == con_id:
                    return d
            elif d.contract.symbol == symbol.upper() and values.get("secType", "STK") in ("STK", ""):
                return d
        return None

    # ---- cancelling ----------------------------------------------------
    def cancel(self, order_id: int) -> list:
        """CANCEL_ORDER: by the API order id. An order entered in TWS has none (it reaches the
        API as order id 0), so no id finds it: TWS answers 10147 as for an unknown id."""
        order = self.orders.get(order_id)
        if order is None or order.entered_in_tws:
            return [("error", order_id, 10147, f"OrderId {order_id} that needs to be cancelled is not found.")]
        return self.cancel_order(order)

    def cancel_order(self, order: Order) -> list:
        """Cancels this order, however it was entered (the global cancel reaches every one)."""
        order_id = order.api_order_id
        if not order.is_working():
            return [("error", order_id, 10148,
                     f"OrderId {order_id} that needs to be cancelled cannot be cancelled, state: {order.status}.")]
        order.status = "Cancelled"
        return [("order_status", order.copy()), ("error", order_id, 202, "Order Canceled - reason:")]

    # ---- filling -------------------------------------------------------
    def fill(self, order_id: int, price: float | None = None) -> list:
        """Fill the rest of a working order at price (default: the contract's last price)."""
        order = self.orders.get(order_id)
        if order is None or not order.is_working():
            return []
        if price is None:
            details = scenarios.find_details(order.contract.symbol)
            price = details.last_price if details else 100.0
        shares = order.remaining
        if shares <= 0:
            return []
        total_cost = order.avg_fill_price * float(order.filled) + price * float(shares)
        order.filled = order.total_quantity
        order.avg_fill_price = round(total_cost / float(order.filled), 6)
        order.last_fill_price = price
        order.status = "Filled"
        self._next_exec += 1
        execution = Execution(
            exec_id=f"0000e0d5.{self._next_exec:08x}.01.01", order_id=order.api_order_id, client_id=order.client_id,
            perm_id=order.perm_id, account=order.account, contract=order.contract,
            time=execution_time_text(time.time()),
            exchange=order.contract.primary_exchange or "SMART", side="BOT" if order.action == "BUY" else "SLD",
            shares=shares, price=price, cum_qty=order.filled, avg_price=order.avg_fill_price,
            order_ref=order.order_ref, commission=max(1.0, round(0.005 * float(shares), 2)))
        self.executions.append(execution)
        self._apply_to_positions(order, shares, price)
        return [("execution", execution), ("open_order", order.copy()), ("order_status", order.copy()),
                ("commission", execution)]

    def _apply_to_positions(self, order: Order, shares: D, price: float) -> None:
        signed = shares if order.action == "BUY" else -shares
        for row in self.scenario.positions:
            if row.account == order.account and row.contract.con_id == order.contract.con_id:
                new_qty = row.quantity + signed
                if row.quantity == 0 or (row.quantity > 0) == (signed > 0):
                    total = abs(float(row.quantity)) * row.avg_cost + abs(float(signed)) * price
                    row.avg_cost = round(total / abs(float(new_qty)), 6) if new_qty != 0 else 0.0
                elif new_qty == 0:
                    row.avg_cost = 0.0
                elif (new_qty > 0) != (row.quantity > 0):
                    row.avg_cost = price
                row.quantity = new_qty
                return
        contract = scenarios.find_details(order.contract.symbol).contract
        self.scenario.positions.append(PositionRow(
            order.account, dataclasses.replace(contract, exchange=contract.primary_exchange), signed, price))


def what_if_preview(notional: float, shares: float) -> dict:
    """The order-state figures of a what-if answer: margins as texts (before, change,
    after), commission as a number. The account's figures before are fixed."""
    init_before, maint_before, equity_before = 40586.42, 32469.13, 1010000.00
    init_change, maint_change = round(notional * 0.25, 2), round(notional * 0.20, 2)
    commission = max(1.0, round(0.005 * shares, 2))
    return {
        "init_margin_before": f"{init_before:.2f}", "maint_margin_before": f"{maint_before:.2f}",
        "equity_with_loan_before": f"{equity_before:.2f}",
        "init_margin_change": f"{init_change:.2f}", "maint_margin_change": f"{maint_change:.2f}",
        "equity_with_loan_change": f"{-commission:.2f}",
        "init_margin_after": f"{init_before + init_change:.2f}",
        "maint_margin_after": f"{maint_before + maint_change:.2f}",
        "equity_with_loan_after": f"{equity_before - commission:.2f}",
        "commission": commission, "commission_currency": "USD",
    }


def _routing_contract(details, values):
    return dataclasses.replace(details.contract, exchange=values.get("exchange") or details.contract.exchange)
