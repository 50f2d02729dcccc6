"""Fills made before the gateway started, and the REQ_EXECUTIONS filter.

The paper account has three scripted executions, entered "in TWS": an AAPL
buy and an MSFT sell today (New York day, a few minutes before the start) and
a TSLA buy three days earlier, which a time filter from today leaves out.
"""

from __future__ import annotations

import calendar
import datetime
import decimal
import time
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

from . import scenarios
from .model import Execution

D = decimal.Decimal
NEW_YORK = ZoneInfo("America/New_York")


# The time zone of the TWS login. The gateway writes execution times as wall-clock time in
# that zone followed by its zone id ("20261217 10:30:10 America/New_York"); older versions
# wrote "YYYYMMDD  hh:mm:ss" without the zone.
GATEWAY_ZONE = "America/New_York"


def execution_time_text(epoch: float) -> str:
    """TWS's execution time: "YYYYMMDD hh:mm:ss <zone id>", in the gateway's zone."""
    local = datetime.datetime.fromtimestamp(epoch, ZoneInfo(GATEWAY_ZONE))
    return local.strftime("%Y%m%d %H:%M:%S ") + GATEWAY_ZONE


def parse_time(text: str) -> float | None:
    """An execution time or a filter time as epoch seconds: "yyyymmdd-hh:mm:ss"
    (UTC), "yyyymmdd hh:mm:ss" (the gateway's zone, UTC), or either with a zone
    name after a blank. None when unreadable."""
    text = text.strip()
    if len(text) < 17:
        return None
    try:
        day = datetime.datetime.strptime(text[:8], "%Y%m%d")
        rest = text[8:]
        sep = rest[0]
        rest = rest[1:].lstrip(" ")
        clock = datetime.datetime.strptime(rest[:8], "%H:%M:%S").time()
        zone_name = rest[8:].strip()
    except (ValueError, IndexError):
        return None
    if sep not in "- ":
        return None
    naive = datetime.datetime.combine(day.date(), clock)
    if zone_name:
        try:
            zone = ZoneInfo(zone_name)
        except (ZoneInfoNotFoundError, ValueError):
            return None
        return naive.replace(tzinfo=zone).timestamp()
    return float(calendar.timegm(naive.timetuple()))


def scripted_executions(scenario: scenarios.Scenario, now: float | None = None) -> list[Execution]:
    if scenarios.PAPER not in scenario.accounts:
        return []
    now = time.time() if now is None else now
    ny_midnight = datetime.datetime.fromtimestamp(now, NEW_YORK).replace(
        hour=0, minute=0, second=0, microsecond=0).timestamp()
    rows = [
        # order id, symbol, side, shares, price, commission, when
        (21, "AAPL", "BOT", "100", 201.5, 1.0, max(now - 1800, ny_midnight + 60)),
        (22, "MSFT", "SLD", "20", 415.25, 1.25, max(now - 600, ny_midnight + 120)),
        (23, "TSLA", "BOT", "5", 248.1, 1.0, now - 3 * 86400),
    ]
    executions = []
    for n, (order_id, symbol, side, shares, price, commission, when) in enumerate(rows, start=1):
        contract = scenarios.find_details(symbol).contract
        executions.append(Execution(
            exec_id=f"0000e0d5.5c{n:06x}.01.01", order_id=order_id, client_id=0, perm_id=1800000000 + n,
            account=scenarios.PAPER, contract=contract, time=execution_time_text(when),
            exchange=contract.primary_exchange, side=side, shares=D(shares), price=price, cum_qty=D(shares),
            avg_price=price, commission=commission))
    return sorted(executions, key=lambda e: parse_time(e.time) or 0)


def matches(execution: Execution, values: dict) -> bool:
    """REQ_EXECUTIONS filter: client id (0 = any), account, time (executions
    at or after it), symbol, security type, exchange and side ("BUY"/"SELL")."""
    client_id = values.get("clientId", "")
    if client_id not in ("", "0") and str(execution.client_id) != client_id:
        return False
    if values.get("acctCode") and execution.account != values["acctCode"]:
        return False
    if values.get("time"):
        since, at = parse_time(values["time"]), parse_time(execution.time)
        if since is not None and at is not None and at < since:
            return False
    if values.get("symbol") and execution.contract.symbol != values["symbol"].upper():
        return False
    if values.get("secType") and execution.contract.sec_type != values["secType"]:
        return False
    if values.get("exchange") and execution.exchange != values["exchange"]:
        return False
    side = values.get("side", "")
    if side and {"BUY": "BOT", "SELL": "SLD"}.get(side.upper(), side) != execution.side:
        return False
    return True
