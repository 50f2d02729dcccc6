"""Encoders for the messages the gateway sends, laid out per server version.

Every function returns the field list with the message id as field 0, all
fields as text. Layouts follow the published TWS API decoders for server
versions 164..200; values that TWS leaves "unset" are spelled the way the
captured TWS sessions spell them.
"""

from __future__ import annotations

from .model import Contract, ContractDetails, Execution, Order
from .wire import UNSET_DOUBLE_TEXT, UNSET_INTEGER, decimal_text, java_double, plain_number

ORDER_STATUS = 3
ERR_MSG = 4
OPEN_ORDER = 5
NEXT_VALID_ID = 9
CONTRACT_DATA = 10
EXECUTION_DATA = 11
MANAGED_ACCTS = 15
CURRENT_TIME = 49
CONTRACT_DATA_END = 52
OPEN_ORDER_END = 53
EXECUTION_DATA_END = 55
COMMISSION_REPORT = 59
POSITION_DATA = 61
POSITION_END = 62
ACCOUNT_SUMMARY = 63
ACCOUNT_SUMMARY_END = 64
SYMBOL_SAMPLES = 79
PNL = 94
CURRENT_TIME_IN_MILLIS = 109

# Server-version gates used below.
SV_FA_PROFILE_DESUPPORT = 177
SV_PENDING_PRICE_REVISION = 178
SV_FUND_DATA_FIELDS = 179
SV_LAST_TRADE_DATE = 182
SV_CUSTOMER_ACCOUNT = 183
SV_PROFESSIONAL_CUSTOMER = 184
SV_BOND_ACCRUED_INTEREST = 185
SV_INELIGIBILITY_REASONS = 186
SV_INCLUDE_OVERNIGHT = 189
SV_PERM_ID_AS_LONG = 191
SV_CME_TAGGING_FIELDS_IN_OPEN_ORDER = 193
SV_ERROR_TIME = 194
SV_FULL_ORDER_PREVIEW_FIELDS = 195
SV_SUBMITTER = 198
SV_IMBALANCE_ONLY = 199


def perm_id_text(server_version: int, perm_id: int) -> str:
    """permId is 64-bit only from PERM_ID_AS_LONG; older sessions get a 31-bit id."""
    if server_version < SV_PERM_ID_AS_LONG and perm_id > 0x7FFFFFFF:
        perm_id &= 0x7FFFFFFF
    return str(perm_id)


def handshake_reply(server_version: int, connection_time: str) -> list[str]:
    return [str(server_version), connection_time]


def managed_accounts(accounts: list[str]) -> list[str]:
    return [str(MANAGED_ACCTS), "1", ",".join(accounts)]


def next_valid_id(order_id: int) -> list[str]:
    return [str(NEXT_VALID_ID), "1", str(order_id)]


def error(server_version: int, ident: int, code: int, text: str, time_ms: int,
          advanced_reject_json: str = "") -> list[str]:
    """ERR_MSG: the version field goes away and errorTime (ms) arrives at 194."""
    if server_version < SV_ERROR_TIME:
        fields = [str(ERR_MSG), "2", str(ident), str(code), text]
        if server_version >= 166:
            fields.append(advanced_reject_json)
        return fields
    return [str(ERR_MSG), str(ident), str(code), text, advanced_reject_json, str(time_ms)]


def current_time(epoch_seconds: int) -> list[str]:
    return [str(CURRENT_TIME), "1", str(epoch_seconds)]


def current_time_in_millis(epoch_ms: int) -> list[str]:
    return [str(CURRENT_TIME_IN_MILLIS), str(epoch_ms)]


def account_summary(req_id: int, account: str, tag: str, value: str, currency: str) -> list[str]:
    return [str(ACCOUNT_SUMMARY), "1", str(req_id), account, tag, value, currency]


def account_summary_end(req_id: int) -> list[str]:
    return [str(ACCOUNT_SUMMARY_END), "1", str(req_id)]


def position(account: str, contract: Contract, quantity, avg_cost: float) -> list[str]:
    """POSITION_DATA version 3; the exchange slot carries the primary exchange."""
    return [
        str(POSITION_DATA), "3", account, str(contract.con_id), contract.symbol, contract.sec_type,
        contract.last_trade_date, java_double(contract.strike), contract.right, contract.multiplier,
        contract.primary_exchange or contract.exchange, contract.currency, contract.local_symbol,
        contract.trading_class, decimal_text(quantity), java_double(avg_cost),
    ]


def position_end() -> list[str]:
    return [str(POSITION_END), "1"]


def order_status(server_version: int, order: Order, mkt_cap_price: float = 0.0) -> list[str]:
    fields = [str(ORDER_STATUS)]
    if server_version < 131:
        fields.append("6")
    fields += [
        str(order.api_order_id), order.status, decimal_text(order.filled), decimal_text(order.remaining),
        plain_number(order.avg_fill_price), perm_id_text(server_version, order.perm_id),
        str(order.parent_id), plain_number(order.last_fill_price), str(order.client_id), order.why_held,
    ]
    if server_version >= 131:
        fields.append(plain_number(mkt_cap_price))
    return fields


def _price_or_zero(price: float | None) -> str:
    # TWS reports "0.0" for the limit / aux price of an order that has none.
    return java_double(price if price is not None else 0.0)


def open_order(server_version: int, order: Order, preview: dict | None = None) -> list[str]:
    """OPEN_ORDER for a plain single-leg order (no combo legs, algo, scale,
    conditions or PEG BENCH extras), laid out for server versions 145..200."""
    sv = server_version
    c = order.contract
    perm = perm_id_text(sv, order.perm_id)
    f: list[str] = [str(OPEN_ORDER)]
    f += [str(order.api_order_id), str(c.con_id), c.symbol, c.sec_type, c.last_trade_date]
    f += [plain_number(c.strike) if c.is_option() else "0", c.right if c.is_option() else "?"]
    f += [c.multiplier, c.exchange, c.currency, c.local_symbol, c.trading_class]
    f += [order.action, decimal_text(order.total_quantity), order.order_type,
          _price_or_zero(order.lmt_price), _price_or_zero(order.aux_price)]
    f += [order.tif, "", order.account, "", "0", order.order_ref, str(order.client_id), perm]
    f += ["1" if order.outside_rth else "0", "0", "0", ""]  # outsideRth hidden discretionaryAmt goodAfterTime
    f += [f"{perm}.0/{order.account}/{decimal_text(order.total_quantity)}"]  # deprecated sharesAllocation
    f += ["", "", ""]  # faGroup faMethod faPercentage
    if sv < SV_FA_PROFILE_DESUPPORT:
        f.append("")  # faProfile
    f.append("")  # modelCode
    f += ["", "", "", "", "0", "", "-1"]  # goodTillDate rule80A percentOffset settlingFirm shortSaleSlot designatedLocation exemptCode
    f += ["0", "", "", "", "", ""]  # auctionStrategy startingPrice stockRefPrice delta stockRangeLower stockRangeUpper
    f += [str(UNSET_INTEGER), "0", "0", "0", "", "3"]  # displaySize blockOrder sweepToFill allOrNone minQty ocaType
    f += ["0", "0", ""]  # eTradeOnly firmQuoteOnly nbboPriceCap (deprecated)
    f += [str(order.parent_id), "0", "", "0"]  # parentId triggerMethod volatility volatilityType
    # TWS sends "None" here, so the eight delta-neutral fields follow.
    f += ["None", "", "0", "", "", "", "?", "0", "0", ""]
    f += ["0", "0", "", "", "", ""]  # continuousUpdate referencePriceType trailStopPrice trailingPercent basisPoints basisPointsType
    f += ["", "0", "0", "0"]  # comboLegsDescrip comboLegsCount orderComboLegsCount smartComboRoutingParamsCount
    f += [str(UNSET_INTEGER), str(UNSET_INTEGER), ""]  # scaleInitLevelSize scaleSubsLevelSize scalePriceIncrement
    f += ["", "0", "", "IB", "0", "0", "", "0"]  # hedgeType optOutSmartRouting clearingAccount clearingIntent notHeld deltaNeutralContractPresent algoStrategy solicited
    f.append("1" if preview else "0")  # whatIf
    f.append(order.status)
    if preview:  # a what-if answer: margins before / change / after as texts, then the commission
        f += [preview[k] for k in ("init_margin_before", "maint_margin_before", "equity_with_loan_before",
                                   "init_margin_change", "maint_margin_change", "equity_with_loan_change",
                                   "init_margin_after", "maint_margin_after", "equity_with_loan_after")]
        f += [java_double(preview["commission"]), "", "", preview["commission_currency"]]
    else:
        f += [UNSET_DOUBLE_TEXT] * 9  # margin before / change / after
        f += ["", "", "", ""]  # commission minCommission maxCommission commissionCurrency
    if sv >= SV_FULL_ORDER_PREVIEW_FIELDS:
        f.append("")  # marginCurrency
        f += [UNSET_DOUBLE_TEXT] * 9  # the same margins outside regular trading hours
        f += ["", "", "0"]  # suggestedSize rejectReason orderAllocationsCount
    f.append("")  # warningText
    f += ["0", "0"]  # randomizeSize randomizePrice
    f += ["0", "None"]  # conditionsCount adjustedOrderType
    f += [UNSET_DOUBLE_TEXT] * 6  # triggerPrice trailStopPrice lmtPriceOffset adjustedStop(Limit)Price adjustedTrailingAmount
    f += ["0", "", "", "", "0"]  # adjustableTrailingUnit softDollarTier(name value displayName) cashQty
    f += ["1", "0", "0", "0", "", "", "0"]  # dontUseAutoPriceForHedge isOmsContainer discretionaryUpToLimitPrice usePriceMgmtAlgo duration postToAts autoCancelParent
    if sv >= 170:
        f += ["", "100", "0.02", "", ""]  # minTradeQty minCompeteSize competeAgainstBestOffset midOffsetAtWhole midOffsetAtHalf
    if sv >= SV_CUSTOMER_ACCOUNT:
        f.append("")
    if sv >= SV_PROFESSIONAL_CUSTOMER:
        f.append("0")
    if sv >= SV_BOND_ACCRUED_INTEREST:
        f.append("")
    if sv >= SV_INCLUDE_OVERNIGHT:
        f.append("0")
    if sv >= SV_CME_TAGGING_FIELDS_IN_OPEN_ORDER:
        f += ["", str(UNSET_INTEGER)]  # extOperator manualOrderIndicator
    if sv >= SV_SUBMITTER:
        f.append("")
    if sv >= SV_IMBALANCE_ONLY:
        f.append("0")
    return f


def open_order_end() -> list[str]:
    return [str(OPEN_ORDER_END), "1"]


def execution_data(server_version: int, req_id: int, e: Execution) -> list[str]:
    c = e.contract
    f = [str(EXECUTION_DATA), str(req_id), str(e.order_id), str(c.con_id), c.symbol, c.sec_type,
         c.last_trade_date, java_double(c.strike), c.right, c.multiplier, e.exchange, c.currency,
         c.local_symbol, c.trading_class]
    f += [e.exec_id, e.time, e.account, e.exchange, e.side, decimal_text(e.shares), java_double(e.price),
          perm_id_text(server_version, e.perm_id), str(e.client_id), "0"]
    f += [decimal_text(e.cum_qty), java_double(e.avg_price), e.order_ref, "", ""]  # evRule evMultiplier
    f += ["", "2"]  # modelCode lastLiquidity (2 = removed liquidity)
    if server_version >= SV_PENDING_PRICE_REVISION:
        f.append("0")
    if server_version >= SV_SUBMITTER:
        f.append("")
    return f


def execution_data_end(req_id: int) -> list[str]:
    return [str(EXECUTION_DATA_END), "1", str(req_id)]


def commission_report(e: Execution) -> list[str]:
    realized = UNSET_DOUBLE_TEXT if e.realized_pnl is None else java_double(e.realized_pnl)
    return [str(COMMISSION_REPORT), "1", e.exec_id, java_double(e.commission), e.commission_currency,
            realized, UNSET_DOUBLE_TEXT, ""]


def contract_data(server_version: int, req_id: int, d: ContractDetails) -> list[str]:
    """CONTRACT_DATA for 164..200 (no version field from 164)."""
    sv = server_version
    c = d.contract
    f = [str(CONTRACT_DATA), str(req_id), c.symbol, c.sec_type, c.last_trade_date]
    if sv >= SV_LAST_TRADE_DATE:
        f.append(d.last_trade_date)
    f += [plain_number(c.strike), c.right, c.exchange, c.currency, c.local_symbol, d.market_name,
          c.trading_class, str(c.con_id), java_double(d.min_tick)]
    f += [c.multiplier, d.order_types, d.valid_exchanges, str(d.price_magnifier), str(d.under_con_id)]
    f += [d.long_name, c.primary_exchange]
    f += [d.contract_month, d.industry, d.category, d.subcategory, d.time_zone_id, d.trading_hours,
          d.liquid_hours]
    f += [d.ev_rule, d.ev_multiplier]
    f.append(str(len(d.sec_ids)))
    for tag, value in d.sec_ids:
        f += [tag, value]
    f += [str(d.agg_group), d.under_symbol, d.under_sec_type, d.market_rule_ids, d.real_expiration_date,
          d.stock_type]
    f += [d.min_size, d.size_increment, d.suggested_size_increment]
    if sv >= SV_FUND_DATA_FIELDS and c.sec_type == "FUND":
        f += [""] * 7 + ["0", "0", "0"] + [""] * 7
    if sv >= SV_INELIGIBILITY_REASONS:
        f.append("0")
    return f


def contract_data_end(req_id: int) -> list[str]:
    return [str(CONTRACT_DATA_END), "1", str(req_id)]


def symbol_samples(server_version: int, req_id: int, details: list[ContractDetails]) -> list[str]:
    f = [str(SYMBOL_SAMPLES), str(req_id), str(len(details))]
    for d in details:
        c = d.contract
        f += [str(c.con_id), c.symbol, c.sec_type, c.primary_exchange, c.currency]
        f.append(str(len(d.derivative_sec_types)))
        f += list(d.derivative_sec_types)
        if server_version >= 176:
            f += [d.long_name, ""]  # description, issuerId
    return f


def pnl(server_version: int, req_id: int, daily: float, unrealized: float, realized: float) -> list[str]:
    f = [str(PNL), str(req_id), java_double(daily)]
    if server_version >= 129:
        f.append(java_double(unrealized))
    if server_version >= 135:
        f.append(java_double(realized))
    return f
