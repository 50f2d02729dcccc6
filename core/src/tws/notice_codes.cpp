// Which ERR_MSG codes are notices rather than failures.
//
// The gateway reuses ERR_MSG for informational messages: farm connection states (2104,
// 2106, 2158, ...), the warning band 2100-2169, connectivity changes (1100-1102), the
// confirmation of a cancel (202), order warnings that leave the order alive (399) and
// delayed-data advisories (10089, 10167). None of these ends a request. Everything else
// with a request's id is the failure of that request.

#include "tws/messages.hpp"

namespace tollvane::tws {

bool ErrorMessage::is_notice() const {
  switch (code) {
    case 202:    // order cancelled: the confirmation of a cancel request
    case 399:    // order message or warning; the order stays live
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
