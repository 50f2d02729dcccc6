#pragma once
// Encoding of outgoing messages: pure functions from a request's values to its payload
// (fields with their NULs, not yet length-prefixed), at the negotiated server version.
// The spelling of every field matches IB's own encoder byte for byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tollvane/error.hpp"
#include "tws/contract.hpp"
#include "tws/order.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws {

// The optional fields of a cancellation; all empty/unset for an ordinary API cancel.
struct OrderCancel {
  std::string manual_order_cancel_time;
  std::string ext_operator;
  int32_t manual_order_indicator = UNSET_INTEGER;
};

struct ExecutionFilter {
  int32_t client_id = 0;
  std::string acct_code;
  std::string time;
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string side;
  int32_t last_n_days = UNSET_INTEGER;
  std::vector<std::string> specific_dates;
};

Result<std::string> encode_start_api(int32_t client_id, std::string_view optional_capabilities);
Result<std::string> encode_req_ids(int32_t num_ids);
Result<std::string> encode_req_managed_accounts();
Result<std::string> encode_req_account_summary(int32_t req_id, std::string_view group, std::string_view tags);
Result<std::string> encode_cancel_account_summary(int32_t req_id);
Result<std::string> encode_req_positions();
Result<std::string> encode_cancel_positions();
Result<std::string> encode_req_all_open_orders();
Result<std::string> encode_req_open_orders();
Result<std::string> encode_req_pnl(int32_t req_id, std::string_view account, std::string_view model_code);
Result<std::string> encode_cancel_pnl(int32_t req_id);
Result<std::string> encode_req_matching_symbols(int32_t req_id, std::string_view pattern);
Result<std::string> encode_req_contract_data(int server_version, int32_t req_id, const Contract& contract);
Result<std::string> encode_req_current_time();
Result<std::string> encode_req_executions(int server_version, int32_t req_id, const ExecutionFilter& filter);
Result<std::string> encode_place_order(int server_version, int32_t order_id, const Contract& contract,
                                       const Order& order);
Result<std::string> encode_cancel_order(int server_version, int32_t order_id, const OrderCancel& cancel);
// REQ_GLOBAL_CANCEL: every open order of the login, those entered elsewhere included.
Result<std::string> encode_req_global_cancel(int server_version, const OrderCancel& cancel);

}  // namespace tollvane::tws
