// Which ERR_MSG codes are notices rather than failures, and which refuse an order.
//
// The gateway reuses ERR_MSG for informational messages: farm connection states (2104,
// 2106, 2158, ...), the warning band 2100-2169, connectivity changes (1100-1102), the
// confirmation of a cancel (202), order warnings that leave the order alive (399, 404,
// 10349) and delayed-data advisories (10089, 10167). None of these ends a request.
// Everything else with a request's id is the failure of that request.
//
// For an order the question is stricter: a code must be known to refuse the order before
// the order is taken as not live. The list below is IB's published order-refusal codes; a
// code not in it (a warning added in a later TWS, say) leaves the order to its status, so a
// live order is never reported as rejected on an unknown code.

#include <algorithm>
#include <iterator>

#include "tws/messages.hpp"

namespace tollvane::tws {
namespace {

constexpr int32_t kOrderRefusals[]{
    103,    // duplicate order id
    104,    // can't modify a filled order
    105,    // order being modified does not match the original order
    106,    // can't transmit the order id
    107,    // cannot transmit an incomplete order
    109,    // price out of the range of the percentage setting: not transmitted
    110,    // price does not conform to the minimum price variation
    111,    // time in force and order type are incompatible
    113,    // time in force must be DAY for MOC and LOC orders
    114,    // relative orders are valid for stocks only
    115,    // relative orders for US stocks: wrong destination
    116,    // cannot be transmitted to a dead exchange
    117,    // block order size below 50
    118,    // VWAP orders must go to the VWAP exchange
    119,    // only VWAP orders may go to the VWAP exchange
    120,    // too late for a VWAP order today
    121,    // invalid BD flag
    122,    // no request tag for the order
    123,    // no record for the contract id
    124,    // no market rule for the contract id
    125,    // buy price must equal the best ask
    126,    // sell price must equal the best bid
    129,    // VWAP orders must come three minutes before the start time
    131,    // sweep-to-fill and display size only for US stocks through SMART
    132,    // no clearing account
    133,    // submitting the new order failed
    134,    // modifying the order failed
    135,    // can't find the order id
    136,    // the order cannot be cancelled
    137,    // a VWAP order can only be cancelled up to three minutes before its start
    138,    // could not parse the ticker request
    139,    // parsing error
    140,    // the size must be an integer
    141,    // the price must be a double
    143,    // the requested id is not an integer
    144,    // order size does not match the total share allocation
    145,    // error validating entry fields
    146,    // invalid trigger method
    147,    // conditional contract information incomplete
    148,    // a conditional order must be a limit or market order
    151,    // cannot be transmitted without a user name
    152,    // the hidden attribute is not allowed for this order
    153,    // EFPs can only be limit orders
    154,    // orders cannot be transmitted for a halted security
    155,    // a size-op order needs a user name and account
    156,    // a size-op order must go to IBSX
    157,    // either iceberg or discretionary, not both
    158,    // an offset amount or percent offset is required
    159,    // the percent offset must be between 0 % and 100 %
    160,    // the size cannot be zero
    161,    // cancel attempted when the order is not cancellable
    163,    // the price violates the percentage constraint of the order defaults
    164,    // no market data to check the price percentage
    167,    // VWAP order time must be in the future
    168,    // discretionary amount does not conform to the minimum price variation
    200,    // no security definition found
    201,    // order rejected
    203,    // the security is not available or allowed for this account
    321,    // error validating the request
    355,    // order size does not conform to the market rule
    383,    // size exceeds the size limit of the order defaults
    387,    // unsupported order type for this exchange and security type
    388,    // order size is below the minimum
    10147,  // the order to cancel is not found
    10148,  // the order to cancel cannot be cancelled
    10149,  // invalid order id
};
static_assert(std::is_sorted(std::begin(kOrderRefusals), std::end(kOrderRefusals)),
              "kept sorted for the search");

}  // namespace

bool ErrorMessage::refuses_order() const {
  return std::binary_search(std::begin(kOrderRefusals), std::end(kOrderRefusals), code);
}

bool ErrorMessage::is_notice() const {
  switch (code) {
    case 202:    // order cancelled: the confirmation of a cancel request
    case 399:    // order message or warning; the order stays live
    case 404:    // order held while the shares of a short sale are located; the order is live
    case 10349:  // time in force changed to DAY by the order preset; the order is live
    case 1100:   // connectivity between the gateway and IB lost
    case 1101:   // restored, data lost
    case 1102:   // restored, data maintained
    case 10089:  // delayed market data instead of real-time
    case 10167:
      return true;
    default:
      return code >= 2100 && code <= 2169;  // warnings, farm connection states among them
  }
}

const char* message_name(const Incoming& message) {
  struct Namer {
    const char* operator()(const OpenOrder&) const { return "OPEN_ORDER"; }
    const char* operator()(const OpenOrderEnd&) const { return "OPEN_ORDER_END"; }
    const char* operator()(const OrderStatus&) const { return "ORDER_STATUS"; }
    const char* operator()(const ExecutionData&) const { return "EXECUTION_DATA"; }
    const char* operator()(const ExecutionDataEnd&) const { return "EXECUTION_DATA_END"; }
    const char* operator()(const CommissionReport&) const { return "COMMISSION_REPORT"; }
    const char* operator()(const ErrorMessage&) const { return "ERR_MSG"; }
    const char* operator()(const NextValidId&) const { return "NEXT_VALID_ID"; }
    const char* operator()(const ManagedAccounts&) const { return "MANAGED_ACCTS"; }
    const char* operator()(const AccountSummary&) const { return "ACCOUNT_SUMMARY"; }
    const char* operator()(const AccountSummaryEnd&) const { return "ACCOUNT_SUMMARY_END"; }
    const char* operator()(const PositionData&) const { return "POSITION_DATA"; }
    const char* operator()(const PositionEnd&) const { return "POSITION_END"; }
    const char* operator()(const Pnl&) const { return "PNL"; }
    const char* operator()(const SymbolSamples&) const { return "SYMBOL_SAMPLES"; }
    const char* operator()(const ContractData&) const { return "CONTRACT_DATA"; }
    const char* operator()(const ContractDataEnd&) const { return "CONTRACT_DATA_END"; }
    const char* operator()(const CurrentTime&) const { return "CURRENT_TIME"; }
    const char* operator()(const CurrentTimeInMillis&) const { return "CURRENT_TIME_IN_MILLIS"; }
    const char* operator()(const MarketDataMessage& m) const { return market_data_message_name(m); }
  };
  return std::visit(Namer{}, message);
}

}  // namespace tollvane::tws
