"""Scripted accounts, positions, open orders, summary rows, P&L and contracts.

Every scenario is built fresh by `build(name)`, so one gateway run never leaks
state into another.
"""

from __future__ import annotations

import dataclasses
import decimal
from dataclasses import dataclass, field

from .model import Contract, ContractDetails, Order

D = decimal.Decimal

# Captured from a real AAPL contract-details reply; reused so the gateway's
# CONTRACT_DATA for AAPL can be compared with the captured bytes.
_AAPL_ORDER_TYPES = (
    "ACTIVETIM,AD,ADDONT,ADJUST,ALERT,ALGO,ALLOC,AON,AVGCOST,BASKET,BENCHPX,CASHQTY,COND,CONDORDER,"
    "DARKONLY,DARKPOLL,DAY,DEACT,DEACTDIS,DEACTEOD,DIS,DUR,GAT,GTC,GTD,GTT,HID,IBKRATS,ICE,IMB,IOC,LIT,"
    "LMT,LOC,MIDPX,MIT,MKT,MOC,MTL,NGCOMB,NODARK,NONALGO,OCA,OPG,OPGREROUT,PEGBENCH,PEGMID,POSTATS,"
    "POSTONLY,PREOPGRTH,PRICECHK,REL,REL2MID,RELPCTOFS,RPI,RTH,SCALE,SCALEODD,SCALERST,SIZECHK,SMARTSTG,"
    "SNAPMID,SNAPMKT,SNAPREL,STP,STPLMT,SWEEP,TRAIL,TRAILLIT,TRAILLMT,TRAILMIT,WHATIF"
)
_AAPL_VALID_EXCHANGES = (
    "SMART,AMEX,NYSE,CBOE,PHLX,ISE,CHX,ARCA,NASDAQ,DRCTEDGE,BEX,BATS,EDGEA,BYX,IEX,EDGX,FOXRIVER,PEARL,"
    "NYSENAT,LTSE,MEMX,IBEOS,OVERNIGHT,TPLUS0,PSX"
)
_DAYS = ["20250324", "20250325", "20250326", "20250327", "20250328"]
_TRADING_HOURS = ";".join(f"{d}:0400-{d}:2000" for d in _DAYS)
_LIQUID_HOURS = ";".join(f"{d}:0930-{d}:1600" for d in _DAYS)
_MARKET_RULES = ",".join(["26"] * 25)
_STOCK_DERIVATIVES = ["CFD", "OPT", "IOPT", "WAR", "BAG"]


def _stock(con_id, symbol, primary, long_name, last_price, *, isin="", industry="", category="",
           subcategory="", multiplier="", min_tick=0.01, exchange="SMART", trading_class="NMS",
           derivatives=None) -> ContractDetails:
    contract = Contract(con_id=con_id, symbol=symbol, sec_type="STK", exchange=exchange,
                        primary_exchange=primary, currency="USD", local_symbol=symbol,
                        trading_class=trading_class, multiplier=multiplier)
    return ContractDetails(
        contract=contract, market_name=trading_class, min_tick=min_tick, order_types=_AAPL_ORDER_TYPES,
        valid_exchanges=_AAPL_VALID_EXCHANGES, long_name=long_name, industry=industry,
        category=category, subcategory=subcategory, trading_hours=_TRADING_HOURS,
        liquid_hours=_LIQUID_HOURS, sec_ids=[("ISIN", isin)] if isin else [],
        market_rule_ids=_MARKET_RULES, derivative_sec_types=list(
            _STOCK_DERIVATIVES if derivatives is None else derivatives),
        last_price=last_price)


def catalog() -> list[ContractDetails]:
    """Contracts known to REQ_CONTRACT_DATA and REQ_MATCHING_SYMBOLS, in reply order."""
    tsla_smart = _stock(76792991, "TSLA", "NASDAQ", "TESLA INC", 250.0, isin="US88160R1014",
                        industry="Consumer, Cyclical", category="Auto Manufacturers",
                        subcategory="Auto-Cars/Light Trucks")
    tsla_amex = dataclasses.replace(tsla_smart, contract=dataclasses.replace(tsla_smart.contract, exchange="AMEX"))
    return [
        _stock(265598, "AAPL", "NASDAQ", "APPLE INC", 201.94, isin="US0378331005", industry="Technology",
               category="Computers", subcategory="Computers"),
        _stock(272093, "MSFT", "NASDAQ", "MICROSOFT CORP", 415.20, isin="US5949181045",
               industry="Technology", category="Software", subcategory="Applications Software"),
        tsla_smart,
        tsla_amex,
        _stock(756733, "SPY", "ARCA", "SPDR S&P 500 ETF TRUST", 560.00, isin="US78462F1030",
               industry="Funds", category="Equity Fund", subcategory="Growth-Large Cap",
               trading_class="SPY"),
        _stock(4815747, "NVDA", "NASDAQ", "NVIDIA CORP", 120.50, isin="US67066G1040",
               industry="Technology", category="Semiconductors", subcategory="Electronic Compo-Semicon"),
        # Test variants: no long name, a multiplier of "100", a minimum tick of 0.
        _stock(900001, "NONAME", "NYSE", "", 10.00, trading_class="NONAME", derivatives=[]),
        _stock(900002, "MULTI", "NYSE", "MULTIPLIER TEST CORP", 20.00, multiplier="100",
               trading_class="MULTI", derivatives=["OPT"]),
        _stock(900003, "ZEROTICK", "NYSE", "ZERO TICK TEST CORP", 30.00, min_tick=0.0,
               trading_class="ZEROTICK", derivatives=[]),
        # Orders for this one are always rejected (see REJECTED_SYMBOLS).
        _stock(900004, "RJCT", "NYSE", "REJECTED ORDERS TEST CORP", 5.00, trading_class="RJCT", derivatives=[]),
    ]


# Symbols whose orders (and what-if previews) the gateway rejects with error 201.
REJECTED_SYMBOLS = {"RJCT": "The contract is not available for trading."}

# Symbols with no shares ready to borrow: a short sale of one is held (error 404, a warning:
# the order is live, status Submitted) until the shares are located.
HARD_TO_BORROW = {"NVDA"}


def find_details(symbol: str) -> ContractDetails | None:
    for d in catalog():
        if d.contract.symbol == symbol:
            return d
    return None


@dataclass
class PositionRow:
    account: str
    contract: Contract
    quantity: decimal.Decimal
    avg_cost: float


@dataclass
class Scenario:
    name: str
    accounts: list[str]
    positions: list[PositionRow] = field(default_factory=list)
    orders: list[Order] = field(default_factory=list)
    # account -> list of (tag, value, currency) in the order TWS reports them
    summary: dict = field(default_factory=dict)
    # account -> (daily, unrealized, realized)
    pnl: dict = field(default_factory=dict)
    next_order_id: int = 1001


def _position_contract(symbol: str) -> Contract:
    d = find_details(symbol)
    assert d is not None, symbol
    return dataclasses.replace(d.contract, exchange=d.contract.primary_exchange)


def _order(order_id, client_id, perm_id, account, symbol, action, qty, order_type, *, lmt=None, aux=None,
           tif="DAY", status="Submitted", filled="0", avg_fill=0.0, report="after", in_tws=False) -> Order:
    d = find_details(symbol)
    assert d is not None, symbol
    return Order(order_id=order_id, client_id=client_id, perm_id=perm_id, account=account,
                 contract=dataclasses.replace(d.contract), action=action, total_quantity=D(qty),
                 order_type=order_type, lmt_price=lmt, aux_price=aux, tif=tif, status=status,
                 filled=D(filled), avg_fill_price=avg_fill, last_fill_price=avg_fill, status_report=report,
                 entered_in_tws=in_tws)


# The summary tags the client asks for, with the paper account's values. Values are
# the text TWS sends; several are not numbers on purpose.
_PAPER_TAGS = [
    ("AccountType", "INDIVIDUAL", ""),
    ("NetLiquidation", "1012345.67", "USD"),
    ("TotalCashValue", "850000.00", "USD"),
    ("SettledCash", "850000.00", "USD"),
    ("AccruedCash", "123.45", "USD"),
    ("BuyingPower", "3374485.56", "USD"),
    ("EquityWithLoanValue", "1010000.00", "USD"),
    ("PreviousEquityWithLoanValue", "1005000.00", "USD"),
    ("GrossPositionValue", "162345.67", "USD"),
    ("RegTEquity", "1010000.00", "USD"),
    ("RegTMargin", "81172.84", "USD"),
    ("SMA", "920000.00", "USD"),
    ("InitMarginReq", "40586.42", "USD"),
    ("MaintMarginReq", "32469.13", "USD"),
    ("AvailableFunds", "969413.58", "USD"),
    ("ExcessLiquidity", "977530.87", "USD"),
    ("Cushion", "0.9656", ""),
    ("FullInitMarginReq", "40586.42", "USD"),
    ("FullMaintMarginReq", "32469.13", "USD"),
    ("FullAvailableFunds", "969413.58", "USD"),
    ("FullExcessLiquidity", "977530.87", "USD"),
    ("LookAheadNextChange", "0", ""),
    ("LookAheadInitMarginReq", "40586.42", "USD"),
    ("LookAheadMaintMarginReq", "32469.13", "USD"),
    ("LookAheadAvailableFunds", "969413.58", "USD"),
    ("LookAheadExcessLiquidity", "977530.87", "USD"),
    ("HighestSeverity", "", ""),
    ("DayTradesRemaining", "-1", ""),
    ("Leverage", "0.16", ""),
]

# Ledger rows per currency; "$LEDGER:ALL" sends EUR, then USD, then BASE.
_PAPER_LEDGER = {
    "EUR": [("CashBalance", "1000.00"), ("TotalCashBalance", "1000.00"), ("AccruedCash", "0.00"),
            ("StockMarketValue", "0.00"), ("NetLiquidationByCurrency", "1000.00"),
            ("UnrealizedPnL", "12.50"), ("RealizedPnL", "0.00"), ("ExchangeRate", "1.0850"),
            ("AccountOrGroup", "DU1234567"), ("RealCurrency", "EUR")],
    "USD": [("CashBalance", "848915.00"), ("TotalCashBalance", "848915.00"), ("AccruedCash", "123.45"),
            ("StockMarketValue", "162345.67"), ("NetLiquidationByCurrency", "1011260.67"),
            ("UnrealizedPnL", "5187.50"), ("RealizedPnL", "-250.00"), ("ExchangeRate", "1.00"),
            ("AccountOrGroup", "DU1234567"), ("RealCurrency", "USD")],
    "BASE": [("CashBalance", "850000.00"), ("TotalCashBalance", "850000.00"), ("AccruedCash", "123.45"),
             ("StockMarketValue", "162345.67"), ("NetLiquidationByCurrency", "1012345.67"),
             ("UnrealizedPnL", "5201.23"), ("RealizedPnL", "-250.00"), ("ExchangeRate", "1.00"),
             ("AccountOrGroup", "DU1234567"), ("RealCurrency", "BASE")],
}

_LIVE_TAGS = [
    ("AccountType", "INDIVIDUAL", ""),
    ("NetLiquidation", "25500.10", "USD"),
    ("TotalCashValue", "19475.10", "USD"),
    ("SettledCash", "19475.10", "USD"),
    ("AccruedCash", "0.00", "USD"),
    ("BuyingPower", "45100.40", "USD"),
    ("EquityWithLoanValue", "25500.10", "USD"),
    ("PreviousEquityWithLoanValue", "25100.00", "USD"),
    ("GrossPositionValue", "6025.00", "USD"),
    ("RegTEquity", "25500.10", "USD"),
    ("RegTMargin", "3012.50", "USD"),
    ("SMA", "21000.00", "USD"),
    ("InitMarginReq", "1807.50", "USD"),
    ("MaintMarginReq", "1506.25", "USD"),
    ("AvailableFunds", "23692.60", "USD"),
    ("ExcessLiquidity", "23993.85", "USD"),
    ("Cushion", "0.9409", ""),
    ("FullInitMarginReq", "1807.50", "USD"),
    ("FullMaintMarginReq", "1506.25", "USD"),
    ("FullAvailableFunds", "23692.60", "USD"),
    ("FullExcessLiquidity", "23993.85", "USD"),
    ("LookAheadNextChange", "0", ""),
    ("LookAheadInitMarginReq", "1807.50", "USD"),
    ("LookAheadMaintMarginReq", "1506.25", "USD"),
    ("LookAheadAvailableFunds", "23692.60", "USD"),
    ("LookAheadExcessLiquidity", "23993.85", "USD"),
    ("HighestSeverity", "", ""),
    ("DayTradesRemaining", "3", ""),
    ("Leverage", "0.24", ""),
]

_LIVE_LEDGER = {
    "USD": [("CashBalance", "19475.10"), ("TotalCashBalance", "19475.10"), ("AccruedCash", "0.00"),
            ("StockMarketValue", "6025.00"), ("NetLiquidationByCurrency", "25500.10"),
            ("UnrealizedPnL", "800.00"), ("RealizedPnL", "0.00"), ("ExchangeRate", "1.00"),
            ("AccountOrGroup", "U7654321"), ("RealCurrency", "USD")],
    "BASE": [("CashBalance", "19475.10"), ("TotalCashBalance", "19475.10"), ("AccruedCash", "0.00"),
             ("StockMarketValue", "6025.00"), ("NetLiquidationByCurrency", "25500.10"),
             ("UnrealizedPnL", "800.00"), ("RealizedPnL", "0.00"), ("ExchangeRate", "1.00"),
             ("AccountOrGroup", "U7654321"), ("RealCurrency", "BASE")],
}

PAPER = "DU1234567"
LIVE = "U7654321"
EMPTY_PAPER = "DU5550001"


def _summary_table(tags, ledger) -> dict:
    return {"tags": list(tags), "ledger": {k: list(v) for k, v in ledger.items()}}


def _paper_positions() -> list[PositionRow]:
    return [
        PositionRow(PAPER, _position_contract("AAPL"), D("100"), 150.25),
        PositionRow(PAPER, _position_contract("MSFT"), D("-20"), 310.5),
        PositionRow(PAPER, _position_contract("TSLA"), D("0"), 0.0),
        PositionRow(PAPER, _position_contract("SPY"), D("2.5"), 500.125),
    ]


def _live_positions() -> list[PositionRow]:
    return [PositionRow(LIVE, _position_contract("NVDA"), D("50"), 120.0)]


def _paper_orders() -> list[Order]:
    return [
        # Partly filled; its ORDER_STATUS comes before its OPEN_ORDER.
        _order(11, 0, 1000000011, PAPER, "AAPL", "BUY", "50", "LMT", lmt=140.0, status="Submitted",
               filled="20", avg_fill=139.95, report="before"),
        # Its ORDER_STATUS follows its OPEN_ORDER.
        _order(12, 2001, 1000000012, PAPER, "MSFT", "SELL", "10", "LMT", lmt=450.0, tif="GTC",
               status="PreSubmitted", report="after"),
    ]


def _market_order() -> Order:
    # Entered outside regular hours, so it waits for the open.
    return _order(14, 0, 1000000014, PAPER, "SPY", "BUY", "25", "MKT", status="PreSubmitted", report="after")


def _live_orders() -> list[Order]:
    # No ORDER_STATUS at all; its permId needs 64 bits (sent as such from 191).
    return [_order(13, 0, 4000000013, LIVE, "NVDA", "SELL", "5", "STP", aux=100.0, tif="GTC",
                   status="Submitted", report="none")]


def _tws_orders() -> list[Order]:
    """Two API orders and two orders entered by hand in TWS, which reach every API client with
    order id 0 (keys -1 and -2 are the simulator's own). Every ORDER_STATUS but one follows its
    OPEN_ORDER, as TWS may send it."""
    return [
        _order(-2, 0, 1300000002, PAPER, "NVDA", "BUY", "40", "LMT", lmt=118.0, status="Submitted",
               filled="15", avg_fill=117.9, in_tws=True),
        _order(-1, 0, 1300000001, PAPER, "MSFT", "BUY", "10", "STP LMT", lmt=421.0, aux=420.0,
               status="PreSubmitted", in_tws=True),
        # Partly filled; its ORDER_STATUS follows its OPEN_ORDER.
        _order(21, 0, 1000000021, PAPER, "AAPL", "BUY", "50", "LMT", lmt=190.0, status="Submitted",
               filled="20", avg_fill=189.95),
        _order(22, 0, 1000000022, PAPER, "SPY", "SELL", "2", "STP", aux=540.0, status="Submitted",
               report="before"),
    ]


def build(name: str) -> Scenario:
    if name == "default":
        # The live account's position comes between the paper account's rows.
        paper = _paper_positions()
        positions = paper[:1] + _live_positions() + paper[1:]
        return Scenario(
            name=name, accounts=[PAPER, LIVE], positions=positions,
            orders=_paper_orders() + _live_orders(),
            summary={PAPER: _summary_table(_PAPER_TAGS, _PAPER_LEDGER),
                     LIVE: _summary_table(_LIVE_TAGS, _LIVE_LEDGER)},
            pnl={PAPER: (1234.5, 5201.23, -250.0), LIVE: (-321.0, 800.0, 0.0)})
    if name == "paper-only":
        return Scenario(
            name=name, accounts=[PAPER], positions=_paper_positions(), orders=_paper_orders(),
            summary={PAPER: _summary_table(_PAPER_TAGS, _PAPER_LEDGER)},
            pnl={PAPER: (1234.5, 5201.23, -250.0)})
    if name == "market-order":
        return Scenario(
            name=name, accounts=[PAPER], positions=_paper_positions(), orders=_paper_orders() + [_market_order()],
            summary={PAPER: _summary_table(_PAPER_TAGS, _PAPER_LEDGER)},
            pnl={PAPER: (1234.5, 5201.23, -250.0)})
    if name == "tws-orders":
        return Scenario(
            name=name, accounts=[PAPER], positions=_paper_positions(), orders=_tws_orders(),
            summary={PAPER: _summary_table(_PAPER_TAGS, _PAPER_LEDGER)},
            pnl={PAPER: (1234.5, 5201.23, -250.0)})
    if name == "live-only":
        return Scenario(
            name=name, accounts=[LIVE], positions=_live_positions(), orders=_live_orders(),
            summary={LIVE: _summary_table(_LIVE_TAGS, _LIVE_LEDGER)},
            pnl={LIVE: (-321.0, 800.0, 0.0)})
    if name == "empty-paper":
        return Scenario(name=name, accounts=[EMPTY_PAPER], pnl={EMPTY_PAPER: (0.0, 0.0, 0.0)})
    if name == "no-accounts":
        return Scenario(name=name, accounts=[])
    raise ValueError(f"unknown scenario {name!r}")


SCENARIOS = ("default", "paper-only", "market-order", "tws-orders", "live-only", "empty-paper", "no-accounts")
