// The short requests: session start, ids, accounts, positions, open orders, P&L, symbol
// and contract lookups, executions. Most still carry a fixed message version after the id.

#include "tws/contract_fields.hpp"
#include "tws/encode.hpp"
#include "tws/field_writer.hpp"

namespace tollvane::tws {
namespace {

// Builds a request that consists of just two fields, the message id and the version, each ended by
// a NUL. With no caller text in it, the character check of text() never comes into play.
Result<std::string> versioned(int message_id, int version) {
  return MessageWriter(message_id).integer(version).finish();
}

}  // namespace

// The leading 2 is the message version. Empty capabilities still go out as an empty field, and a
// character the writer rejects turns the result into an error.
Result<std::string> encode_start_api(int32_t client_id, std::string_view optional_capabilities) {
  return MessageWriter(out::START_API)
      .integer(2)
      .integer(client_id)
      .text("optional capabilities", optional_capabilities)
      .finish();
}

Result<std::string> encode_req_ids(int32_t num_ids) {
  return MessageWriter(out::REQ_IDS).integer(1).integer(num_ids).finish();
}

Result<std::string> encode_req_managed_accounts() {
  return versioned(out::REQ_MANAGED_ACCTS, 1);
}

Result<std::string> encode_req_account_summary(int32_t req_id, std::string_view group,
                                               std::string_view tags) {
  // The version goes before the request id here, unlike in the P&L requests. If both texts hold a
  // bad character, the error names the group, since the writer keeps the first one.
  return MessageWriter(out::REQ_ACCOUNT_SUMMARY)
      .integer(1)
      .integer(req_id)
      .text("account group", group)
      .text("account summary tags", tags)
      .finish();
}

Result<std::string> encode_cancel_account_summary(int32_t req_id) {
  return MessageWriter(out::CANCEL_ACCOUNT_SUMMARY).integer(1).integer(req_id).finish();
}

Result<std::string> encode_req_positions() {
  return versioned(out::REQ_POSITIONS, 1);
}
Result<std::string> encode_cancel_positions() {
  return versioned(out::CANCEL_POSITIONS, 1);
}
Result<std::string> encode_req_all_open_orders() {
  return versioned(out::REQ_ALL_OPEN_ORDERS, 1);
}
Result<std::string> encode_req_open_orders() {
  return versioned(out::REQ_OPEN_ORDERS, 1);
}
Result<std::string> encode_req_current_time() {
  return versioned(out::REQ_CURRENT_TIME, 1);
}

// Carries no version field: the request id directly follows the message id. An empty account or
// model code still takes up its field, so the positions don't shift.
Result<std::string> encode_req_pnl(int32_t req_id, std::string_view account, std::string_view model_code) {
  return MessageWriter(out::REQ_PNL)
      .integer(req_id)
      .text("account", account)
      .text("model code", model_code)
      .finish();
}

Result<std::string> encode_cancel_pnl(int32_t req_id) {
  return MessageWriter(out::CANCEL_PNL).integer(req_id).finish();
}

Result<std::string> encode_req_matching_symbols(int32_t req_id, std::string_view pattern) {
  return MessageWriter(out::REQ_MATCHING_SYMBOLS).integer(req_id).text("search pattern", pattern).finish();
}

Result<std::string> encode_req_contract_data(int /*server_version*/, int32_t req_id, const Contract& c) {
  // Every gate of this request (issuerId at 176 the last) lies below 187.
  MessageWriter writer(out::REQ_CONTRACT_DATA);
  // 8 is the message version. The calls on this writer must stay in wire order, because fields are
  // recognised by position alone.
  writer.integer(8).integer(req_id);
  write_contract_fields(writer, c);
  return writer.boolean(c.include_expired)
      .text("security id type", c.sec_id_type)
      .text("security id", c.sec_id)
      .text("issuer id", c.issuer_id)
      .finish();
}

Result<std::string> encode_req_executions(int server_version, int32_t req_id, const ExecutionFilter& f) {
  MessageWriter writer(out::REQ_EXECUTIONS);
  writer.integer(3)
      .integer(req_id)
      .integer(f.client_id)
      .text("account code", f.acct_code)
      .text("time", f.time)
      .text("symbol", f.symbol)
      .text("security type", f.sec_type)
      .text("exchange", f.exchange)
      .text("side", f.side);
  // For servers below this gate the message ends after the side field; the day filters are left
  // out altogether, not sent empty.
  if (server_version >= gate::PARAMETRIZED_DAYS_OF_EXECUTIONS) {
    // The number of dates goes ahead of them so that the receiver knows how many fields follow:
    // two dates give "2" and then two fields, none gives "0" and nothing more.
    writer.integer(f.last_n_days).integer(static_cast<int64_t>(f.specific_dates.size()));
    // A bad date doesn't stop the loop, but finish() then returns the error instead of the
    // message.
    for (const auto& date : f.specific_dates) writer.text("date", date);
  }
  return writer.finish();
}

}  // namespace tollvane::tws
