"""The gateway's own records: contracts, contract details, orders, executions."""

from __future__ import annotations

import dataclasses
import decimal
from dataclasses import dataclass, field

WORKING_STATUSES = ("PreSubmitted", "Submitted", "ApiPending", "PendingSubmit")


@dataclass
class Contract:
    con_id: int
    symbol: str
    sec_type: str = "STK"
    exchange: str = "SMART"
    primary_exchange: str = ""
    currency: str = "USD"
    local_symbol: str = ""
    trading_class: str = ""
    last_trade_date: str = ""
    strike: float = 0.0
    right: str = ""
    multiplier: str = ""

    def is_option(self) -> bool:
        return self.sec_type in ("OPT", "FOP", "WAR")


@dataclass
class ContractDetails:
    contract: Contract
    market_name: str = ""
    min_tick: float = 0.01
    order_types: str = "LMT,MKT,STP,STPLMT"
    valid_exchanges: str = "SMART"
    price_magnifier: int = 1
    under_con_id: int = 0
    long_name: str = ""
    contract_month: str = ""
    industry: str = ""
    category: str = ""
    subcategory: str = ""
    time_zone_id: str = "US/Eastern"
    trading_hours: str = ""
    liquid_hours: str = ""
    ev_rule: str = ""
    ev_multiplier: str = ""
    sec_ids: list = field(default_factory=list)  # (tag, value) pairs
    agg_group: int = 1
    under_symbol: str = ""
    under_sec_type: str = ""
    market_rule_ids: str = ""
    real_expiration_date: str = ""
    stock_type: str = "COMMON"
    min_size: str = "0.0001"
    size_increment: str = "0.0001"
    suggested_size_increment: str = "100"
    last_trade_date: str = ""
    # What SYMBOL_SAMPLES lists as derivative security types of this contract.
    derivative_sec_types: list = field(default_factory=list)
    # Last trade price, used to fill market orders.
    last_price: float = 100.0


@dataclass
class Order:
    order_id: int
    client_id: int
    perm_id: int
    account: str
    contract: Contract
    action: str
    total_quantity: decimal.Decimal
    order_type: str
    lmt_price: float | None = None
    aux_price: float | None = None
    tif: str = "DAY"
    order_ref: str = ""
    outside_rth: bool = False
    parent_id: int = 0
    status: str = "Submitted"
    filled: decimal.Decimal = decimal.Decimal(0)
    avg_fill_price: float = 0.0
    last_fill_price: float = 0.0
    why_held: str = ""
    # Only for scripted orders: how REQ_ALL_OPEN_ORDERS reports the status:
    # "before" (ORDER_STATUS ahead of OPEN_ORDER), "after", or "none".
    status_report: str = "after"
    # Entered by hand in TWS: TWS reports such an order to API clients with order id 0 (only
    # its permId tells it apart) and refuses CANCEL_ORDER for it; `order_id` is then only the
    # simulator's own key (negative, so that no API order id can reach it).
    entered_in_tws: bool = False

    @property
    def api_order_id(self) -> int:
        """The order id on the wire."""
        return 0 if self.entered_in_tws else self.order_id

    @property
    def remaining(self) -> decimal.Decimal:
        # TWS keeps reporting the unfilled rest after a cancel ("Cancelled|0|100").
        return self.total_quantity - self.filled

    def is_working(self) -> bool:
        return self.status in WORKING_STATUSES

    def copy(self) -> "Order":
        return dataclasses.replace(self, contract=dataclasses.replace(self.contract))


@dataclass
class Execution:
    exec_id: str
    order_id: int
    client_id: int
    perm_id: int
    account: str
    contract: Contract
    time: str  # "YYYYMMDD  hh:mm:ss" (two blanks, as TWS writes it)
    exchange: str
    side: str  # BOT / SLD
    shares: decimal.Decimal
    price: float
    cum_qty: decimal.Decimal
    avg_price: float
    order_ref: str = ""
    commission: float = 1.0
    commission_currency: str = "USD"
    realized_pnl: float | None = None  # None = not available (DBL_MAX)
