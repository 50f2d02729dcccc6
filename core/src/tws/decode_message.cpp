#include "tws/decode.hpp"

#include <charconv>

#include <fmt/format.h>

#include "tws/decoders.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws {
namespace {

// For the small messages that are a version field and at most one id.
int32_t version_then_id(FieldReader& reader, const char* id_name) {
  reader.skip("version");
  return reader.int32(id_name);
}

const char* name_of(int message_id) {
  switch (message_id) {
    case in::ORDER_STATUS:
      return "ORDER_STATUS";
    case in::ERR_MSG:
      return "ERR_MSG";
    case in::OPEN_ORDER:
      return "OPEN_ORDER";
    case in::NEXT_VALID_ID:
      return "NEXT_VALID_ID";
    case in::CONTRACT_DATA:
      return "CONTRACT_DATA";
    case in::EXECUTION_DATA:
      return "EXECUTION_DATA";
    case in::MANAGED_ACCTS:
      return "MANAGED_ACCTS";
    case in::CURRENT_TIME:
      return "CURRENT_TIME";
    case in::CONTRACT_DATA_END:
      return "CONTRACT_DATA_END";
    case in::OPEN_ORDER_END:
      return "OPEN_ORDER_END";
    case in::EXECUTION_DATA_END:
      return "EXECUTION_DATA_END";
    case in::COMMISSION_REPORT:
      return "COMMISSION_REPORT";
    case in::POSITION_DATA:
      return "POSITION_DATA";
    case in::POSITION_END:
      return "POSITION_END";
    case in::ACCOUNT_SUMMARY:
      return "ACCOUNT_SUMMARY";
    case in::ACCOUNT_SUMMARY_END:
      return "ACCOUNT_SUMMARY_END";
    case in::SYMBOL_SAMPLES:
      return "SYMBOL_SAMPLES";
    case in::PNL:
      return "PNL";
    case in::CURRENT_TIME_IN_MILLIS:
      return "CURRENT_TIME_IN_MILLIS";
    default:
      return market_data_message_name(message_id);
  }
}

std::optional<Incoming> decode_known(int message_id, FieldReader& reader, int server_version) {
  using namespace detail;
  switch (message_id) {
    case in::ORDER_STATUS:
      return decode_order_status(reader);
    case in::ERR_MSG:
      return decode_error_message(reader, server_version);
    case in::OPEN_ORDER:
      return decode_open_order(reader, server_version);
    case in::NEXT_VALID_ID:
      return NextValidId{version_then_id(reader, "orderId")};
    case in::CONTRACT_DATA:
      return decode_contract_data(reader);
    case in::EXECUTION_DATA:
      return decode_execution_data(reader, server_version);
    case in::MANAGED_ACCTS:
      return decode_managed_accounts(reader);
    case in::CURRENT_TIME: {
      reader.skip("version");
      return CurrentTime{reader.int64("time")};
    }
    case in::CONTRACT_DATA_END:
      return ContractDataEnd{version_then_id(reader, "reqId")};
    case in::OPEN_ORDER_END:
      return OpenOrderEnd{};
    case in::EXECUTION_DATA_END:
      return ExecutionDataEnd{version_then_id(reader, "reqId")};
    case in::COMMISSION_REPORT:
      return decode_commission_report(reader);
    case in::POSITION_DATA:
      return decode_position_data(reader);
    case in::POSITION_END:
      return PositionEnd{};
    case in::ACCOUNT_SUMMARY:
      return decode_account_summary(reader);
    case in::ACCOUNT_SUMMARY_END:
      return AccountSummaryEnd{version_then_id(reader, "reqId")};
    case in::SYMBOL_SAMPLES:
      return decode_symbol_samples(reader);
    case in::PNL:
      return decode_pnl(reader);
    case in::CURRENT_TIME_IN_MILLIS:
      return CurrentTimeInMillis{reader.int64("timeInMillis")};
    default:
      return decode_market_data(message_id, reader);
  }
}

}  // namespace

Result<std::optional<Incoming>> decode_message(std::span<const std::string_view> fields, int server_version) {
  if (fields.empty()) return fail(Error::config("malformed message: no fields"));
  int message_id = 0;
  const std::string_view id_text = fields[0];
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), message_id);
  if (ec != std::errc() || end != id_text.data() + id_text.size()) {
    return fail(
        Error::config(fmt::format("malformed message: its id {:?} is not a number", id_text.substr(0, 40))));
  }
  const char* name = name_of(message_id);
  if (name == nullptr) return std::optional<Incoming>();

  FieldReader reader(fields, name);
  std::optional<Incoming> message = decode_known(message_id, reader, server_version);
  if (auto status = reader.status(); !status) return fail(status.error());
  return message;
}

}  // namespace tollvane::tws
