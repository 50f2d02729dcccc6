"""Decoding and layout checking of the requests a client sends.

Every request is walked field by field along its published layout for the
negotiated server version. The walk yields the named values the gateway acts
on and, when the fields do not fit the layout (too few, too many, text where a
number belongs, a wrong message version), a short description of the first
misfit. The gateway records that description next to the message, so tests
can assert that a client's encoder matches the protocol.
"""

from __future__ import annotations

import re

REQ_MKT_DATA = 1
CANCEL_MKT_DATA = 2
PLACE_ORDER = 3
CANCEL_ORDER = 4
REQ_OPEN_ORDERS = 5
REQ_EXECUTIONS = 7
REQ_IDS = 8
REQ_CONTRACT_DATA = 9
REQ_ALL_OPEN_ORDERS = 16
REQ_MANAGED_ACCTS = 17
REQ_CURRENT_TIME = 49
REQ_GLOBAL_CANCEL = 58
REQ_MARKET_DATA_TYPE = 59
REQ_POSITIONS = 61
REQ_ACCOUNT_SUMMARY = 62
CANCEL_ACCOUNT_SUMMARY = 63
CANCEL_POSITIONS = 64
START_API = 71
REQ_MATCHING_SYMBOLS = 81
REQ_PNL = 92
CANCEL_PNL = 93
REQ_COMPLETED_ORDERS = 99
REQ_CURRENT_TIME_IN_MILLIS = 105

NAMES = {
    REQ_MKT_DATA: "REQ_MKT_DATA", CANCEL_MKT_DATA: "CANCEL_MKT_DATA", REQ_MARKET_DATA_TYPE: "REQ_MARKET_DATA_TYPE",
    PLACE_ORDER: "PLACE_ORDER", CANCEL_ORDER: "CANCEL_ORDER", REQ_OPEN_ORDERS: "REQ_OPEN_ORDERS",
    REQ_EXECUTIONS: "REQ_EXECUTIONS", REQ_IDS: "REQ_IDS", REQ_CONTRACT_DATA: "REQ_CONTRACT_DATA",
    REQ_ALL_OPEN_ORDERS: "REQ_ALL_OPEN_ORDERS", REQ_MANAGED_ACCTS: "REQ_MANAGED_ACCTS",
    REQ_CURRENT_TIME: "REQ_CURRENT_TIME", REQ_GLOBAL_CANCEL: "REQ_GLOBAL_CANCEL",
    REQ_POSITIONS: "REQ_POSITIONS", REQ_ACCOUNT_SUMMARY: "REQ_ACCOUNT_SUMMARY",
    CANCEL_ACCOUNT_SUMMARY: "CANCEL_ACCOUNT_SUMMARY", CANCEL_POSITIONS: "CANCEL_POSITIONS",
    START_API: "START_API", REQ_MATCHING_SYMBOLS: "REQ_MATCHING_SYMBOLS", REQ_PNL: "REQ_PNL",
    CANCEL_PNL: "CANCEL_PNL", REQ_COMPLETED_ORDERS: "REQ_COMPLETED_ORDERS",
    REQ_CURRENT_TIME_IN_MILLIS: "REQ_CURRENT_TIME_IN_MILLIS",
}

_INT = re.compile(r"-?\d+")
_DOUBLE = re.compile(r"[+-]?(\d+\.?\d*([eE][+-]?\d+)?|\.\d+([eE][+-]?\d+)?|Infinity)")
_DECIMAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


class LayoutError(Exception):
    pass


class _Walk:
    """A cursor over one message's fields that checks each field's kind.

    Kinds: "s" any text, "i" integer, "i?" integer or empty, "d?" double or
    empty, "q" decimal quantity, "b" 0/1 or empty; "=X" exactly the text X.
    """

    def __init__(self, fields: list[str]):
        self.fields = fields
        self.pos = 1  # field 0 is the message id
        self.values: dict[str, str] = {}

    def take(self, name: str, kind: str = "s") -> str:
        if self.pos >= len(self.fields):
            raise LayoutError(f"message ends before {name} (field {self.pos})")
        value = self.fields[self.pos]
        if not _fits(value, kind):
            raise LayoutError(f"field {self.pos} ({name}) is {value!r}, expected {_KIND_TEXT.get(kind, kind)}")
        self.values[name] = value
        self.pos += 1
        return value

    def finish(self) -> None:
        extra = len(self.fields) - self.pos
        if extra > 0:
            raise LayoutError(f"{extra} unexpected field(s) after the last one (field {self.pos} onwards)")


_KIND_TEXT = {"i": "an integer", "i?": "an integer or empty", "d?": "a double or empty",
              "q": "a decimal quantity", "b": "0, 1 or empty"}


def _fits(value: str, kind: str) -> bool:
    if kind == "s":
        return True
    if kind.startswith("="):
        return value == kind[1:]
    if kind == "i":
        return bool(_INT.fullmatch(value))
    if kind == "i?":
        return value == "" or bool(_INT.fullmatch(value))
    if kind == "d?":
        return value == "" or bool(_DOUBLE.fullmatch(value))
    if kind == "q":
        return bool(_DECIMAL.fullmatch(value))
    if kind == "b":
        return value in ("", "0", "1")
    raise ValueError(kind)


def _is_positive_double(text: str) -> bool:
    try:
        value = float(text)
    except ValueError:
        return False
    return 0 < value < 1.7e308


# Fixed layouts: (name, kind) after the message id, by message id and server version.
def _fixed_layout(msg_id: int, sv: int):
    if msg_id == START_API:
        return [("version", "=2"), ("clientId", "i"), ("optionalCapabilities", "s")]
    if msg_id in (REQ_MANAGED_ACCTS, REQ_POSITIONS, CANCEL_POSITIONS, REQ_ALL_OPEN_ORDERS,
                  REQ_OPEN_ORDERS, REQ_CURRENT_TIME, REQ_COMPLETED_ORDERS):
        if msg_id == REQ_COMPLETED_ORDERS:
            return [("apiOnly", "b")]
        return [("version", "=1")]
    if msg_id == REQ_IDS:
        return [("version", "=1"), ("numIds", "i")]
    if msg_id == REQ_ACCOUNT_SUMMARY:
        return [("version", "=1"), ("reqId", "i"), ("group", "s"), ("tags", "s")]
    if msg_id == CANCEL_ACCOUNT_SUMMARY:
        return [("version", "=1"), ("reqId", "i")]
    if msg_id == REQ_PNL:
        return [("reqId", "i"), ("account", "s"), ("modelCode", "s")]
    if msg_id == CANCEL_PNL:
        return [("reqId", "i")]
    if msg_id == REQ_MATCHING_SYMBOLS:
        return [("reqId", "i"), ("pattern", "s")]
    if msg_id == REQ_CURRENT_TIME_IN_MILLIS:
        return []
    if msg_id == REQ_GLOBAL_CANCEL:
        if sv >= 192:
            return [("extOperator", "s"), ("manualOrderIndicator", "i?")]
        return [("version", "=1")]
    if msg_id == REQ_CONTRACT_DATA:
        layout = [("version", "=8"), ("reqId", "i"), ("conId", "i"), ("symbol", "s"), ("secType", "s"),
                  ("lastTradeDateOrContractMonth", "s"), ("strike", "d?"), ("right", "s"),
                  ("multiplier", "s"), ("exchange", "s"), ("primaryExchange", "s"), ("currency", "s"),
                  ("localSymbol", "s"), ("tradingClass", "s"), ("includeExpired", "b"),
                  ("secIdType", "s"), ("secId", "s")]
        if sv >= 176:
            layout.append(("issuerId", "s"))
        return layout
    if msg_id == CANCEL_MKT_DATA:
        return [("version", "=2"), ("reqId", "i")]
    if msg_id == REQ_MARKET_DATA_TYPE:
        return [("version", "=1"), ("marketDataType", "i")]
    if msg_id == CANCEL_ORDER:
        layout = [] if sv >= 192 else [("version", "=1")]
        layout.append(("orderId", "i"))
        if sv >= 169:
            layout.append(("manualOrderCancelTime", "s"))
        if 187 <= sv <= 189:
            layout += [("rfqExtOperator", "s"), ("rfqExternalUserId", "s"), ("rfqManualOrderIndicator", "i?")]
        if sv >= 192:
            layout += [("extOperator", "s"), ("manualOrderIndicator", "i?")]
        return layout
    return None


def _walk_executions(w: _Walk, sv: int) -> None:
    for name, kind in [("version", "=3"), ("reqId", "i"), ("clientId", "i?"), ("acctCode", "s"),
                       ("time", "s"), ("symbol", "s"), ("secType", "s"), ("exchange", "s"), ("side", "s")]:
        w.take(name, kind)
    if sv >= 200:
        w.take("lastNDays", "i?")
        count = w.take("specificDatesCount", "i?")
        for i in range(int(count or 0)):
            w.take(f"specificDate{i}", "i?")


def _walk_req_mkt_data(w: _Walk) -> None:
    """REQ_MKT_DATA, the same at every server version 176..200: the contract,
    the combo legs of a BAG, the delta-neutral block, then the request's flags."""
    for name, kind in [("version", "=11"), ("reqId", "i"), ("conId", "i"), ("symbol", "s"), ("secType", "s"),
                       ("lastTradeDateOrContractMonth", "s"), ("strike", "d?"), ("right", "s"),
                       ("multiplier", "s"), ("exchange", "s"), ("primaryExchange", "s"), ("currency", "s"),
                       ("localSymbol", "s"), ("tradingClass", "s")]:
        w.take(name, kind)
    if w.values["secType"] == "BAG":
        count = int(w.take("comboLegsCount", "i"))
        for i in range(count):
            for name, kind in [("conId", "i"), ("ratio", "i"), ("action", "s"), ("exchange", "s")]:
                w.take(f"comboLeg{i}.{name}", kind)
    if w.take("deltaNeutralContractPresent", "b") == "1":
        w.take("deltaNeutral.conId", "i")
        w.take("deltaNeutral.delta", "d?")
        w.take("deltaNeutral.price", "d?")
    for name, kind in [("genericTickList", "s"), ("snapshot", "b"), ("regulatorySnapshot", "b"),
                       ("mktDataOptions", "s")]:
        w.take(name, kind)


def _walk_place_order(w: _Walk, sv: int) -> None:
    """PLACE_ORDER for server versions 145..200 (no message-version field)."""
    t = w.take
    t("orderId", "i")
    t("conId", "i?")
    t("symbol")
    sec_type = t("secType")
    t("lastTradeDateOrContractMonth")
    t("strike", "d?")
    t("right")
    t("multiplier")
    t("exchange")
    t("primaryExchange")
    t("currency")
    t("localSymbol")
    t("tradingClass")
    t("secIdType")
    t("secId")
    t("action")
    t("totalQuantity", "q")
    order_type = t("orderType")
    t("lmtPrice", "d?")
    t("auxPrice", "d?")
    for name in ("tif", "ocaGroup", "account", "openClose"):
        t(name)
    t("origin", "i?")
    t("orderRef")
    t("transmit", "b")
    t("parentId", "i?")
    t("blockOrder", "b")
    t("sweepToFill", "b")
    t("displaySize", "i?")
    t("triggerMethod", "i?")
    t("outsideRth", "b")
    t("hidden", "b")
    if sec_type == "BAG":
        raise _Unchecked("combo (BAG) orders")
    t("sharesAllocation")
    t("discretionaryAmt", "d?")
    for name in ("goodAfterTime", "goodTillDate", "faGroup", "faMethod", "faPercentage"):
        t(name)
    if sv < 177:
        t("faProfile")
    t("modelCode")
    t("shortSaleSlot", "i?")
    t("designatedLocation")
    t("exemptCode", "i?")
    t("ocaType", "i?")
    t("rule80A")
    t("settlingFirm")
    t("allOrNone", "b")
    t("minQty", "i?")
    t("percentOffset", "d?")
    t("eTradeOnly", "b")
    t("firmQuoteOnly", "b")
    t("nbboPriceCap", "d?")
    t("auctionStrategy", "i?")
    for name in ("startingPrice", "stockRefPrice", "delta", "stockRangeLower", "stockRangeUpper"):
        t(name, "d?")
    t("overridePercentageConstraints", "b")
    t("volatility", "d?")
    t("volatilityType", "i?")
    dn_type = t("deltaNeutralOrderType")
    t("deltaNeutralAuxPrice", "d?")
    if dn_type:
        t("deltaNeutralConId", "i?")
        t("deltaNeutralSettlingFirm")
        t("deltaNeutralClearingAccount")
        t("deltaNeutralClearingIntent")
        t("deltaNeutralOpenClose")
        t("deltaNeutralShortSale", "b")
        t("deltaNeutralShortSaleSlot", "i?")
        t("deltaNeutralDesignatedLocation")
    t("continuousUpdate", "b")
    t("referencePriceType", "i?")
    t("trailStopPrice", "d?")
    t("trailingPercent", "d?")
    t("scaleInitLevelSize", "i?")
    t("scaleSubsLevelSize", "i?")
    increment = t("scalePriceIncrement", "d?")
    if _is_positive_double(increment):
        t("scalePriceAdjustValue", "d?")
        t("scalePriceAdjustInterval", "i?")
        t("scaleProfitOffset", "d?")
        t("scaleAutoReset", "b")
        t("scaleInitPosition", "i?")
        t("scaleInitFillQty", "i?")
        t("scaleRandomPercent", "b")
    t("scaleTable")
    t("activeStartTime")
    t("activeStopTime")
    if t("hedgeType"):
        t("hedgeParam")
    t("optOutSmartRouting", "b")
    t("clearingAccount")
    t("clearingIntent")
    t("notHeld", "b")
    if t("deltaNeutralContractPresent", "b") == "1":
        t("deltaNeutralContract.conId", "i?")
        t("deltaNeutralContract.delta", "d?")
        t("deltaNeutralContract.price", "d?")
    if t("algoStrategy"):
        count = t("algoParamsCount", "i?")
        for i in range(int(count or 0)):
            t(f"algoParam{i}.tag")
            t(f"algoParam{i}.value")
    t("algoId")
    t("whatIf", "b")
    t("orderMiscOptions")
    t("solicited", "b")
    t("randomizeSize", "b")
    t("randomizePrice", "b")
    if order_type == "PEG BENCH":
        t("referenceContractId", "i?")
        t("isPeggedChangeAmountDecrease", "b")
        t("peggedChangeAmount", "d?")
        t("referenceChangeAmount", "d?")
        t("referenceExchangeId")
    conditions = t("conditionsCount", "i?")
    if conditions not in ("", "0"):
        raise _Unchecked("orders with conditions")
    t("adjustedOrderType")
    for name in ("triggerPrice", "lmtPriceOffset", "adjustedStopPrice", "adjustedStopLimitPrice",
                 "adjustedTrailingAmount"):
        t(name, "d?")
    t("adjustableTrailingUnit", "i?")
    t("extOperator")
    t("softDollarTier.name")
    t("softDollarTier.value")
    t("cashQty", "d?")
    for name in ("mifid2DecisionMaker", "mifid2DecisionAlgo", "mifid2ExecutionTrader", "mifid2ExecutionAlgo"):
        t(name)
    t("dontUseAutoPriceForHedge", "b")
    t("isOmsContainer", "b")
    if sv >= 148:
        t("discretionaryUpToLimitPrice", "b")
    if sv >= 151:
        t("usePriceMgmtAlgo", "b")
    if sv >= 158:
        t("duration", "i?")
    if sv >= 160:
        t("postToAts", "i?")
    if sv >= 162:
        t("autoCancelParent", "b")
    if sv >= 166:
        t("advancedErrorOverride")
    if sv >= 169:
        t("manualOrderTime")
    if sv >= 170:
        if w.values.get("exchange") == "IBKRATS":
            t("minTradeQty", "i?")
        if order_type in ("PEG BEST", "PEG MID"):
            raise _Unchecked(f"{order_type} orders")
    if sv >= 183:
        t("customerAccount")
    if sv >= 184:
        t("professionalCustomer", "b")
    if 187 <= sv <= 189:
        t("rfqExternalUserId")
        t("rfqManualOrderIndicator", "i?")
    if sv >= 189:
        t("includeOvernight", "b")
    if sv >= 192:
        t("manualOrderIndicator", "i?")
    if sv >= 199:
        t("imbalanceOnly", "b")


class _Unchecked(Exception):
    """The rest of the message has a layout this gateway does not check."""


def decode(fields: list[str], server_version: int) -> tuple[dict[str, str], str | None]:
    """Walk a request along its layout.

    Returns the named values read (as far as the walk got) and None, or the
    description of the first misfit. Unknown message ids give ({}, None).
    """
    if not fields or not _INT.fullmatch(fields[0]):
        return {}, f"message id {fields[0] if fields else ''!r} is not a number"
    msg_id = int(fields[0])
    w = _Walk(fields)
    try:
        if msg_id == PLACE_ORDER:
            if server_version < 145:
                return {}, None
            _walk_place_order(w, server_version)
        elif msg_id == REQ_EXECUTIONS:
            _walk_executions(w, server_version)
        elif msg_id == REQ_MKT_DATA:
            _walk_req_mkt_data(w)
        else:
            layout = _fixed_layout(msg_id, server_version)
            if layout is None:
                return {}, None
            for name, kind in layout:
                w.take(name, kind)
        w.finish()
    except LayoutError as err:
        return w.values, str(err)
    except _Unchecked:
        return w.values, None
    return w.values, None
