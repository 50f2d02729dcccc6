/*
 * Turns one message, already split into text fields, into a typed record. decode_message parses
 * the id from field 0, and name_of both tells whether that id is handled and supplies the name
 * given to the FieldReader. decode_known then picks the decoder, which takes the remaining fields
 * in wire order. A failed read is not returned by the decoder: it stays in the reader and is
 * looked at once, after decoding, when it replaces the partly filled record. The caller therefore
 * gets a record, an empty optional for an id not handled, or an error.
 */
#include "tws/decode.hpp"

#include <charconv>

#include <fmt/format.h>

#include "tws/decoders.hpp"
#include "tws/errors.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws {
namespace {

// For the small messages that are a version field and at most one id.
int32_t version_then_id(FieldReader& reader, const char* id_name) {
  // The version has to be consumed first: fields are taken in sequence, so the id would otherwise
  // be read from the version's slot.
  reader.skip("version");
  return reader.int32(id_name);
}

// Doubles as the test for handled ids: on null, decode_message returns before a reader exists. A
// new case in decode_known therefore also needs a name here, or its decoder is not reached.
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

// Decodes into `out`, which stays empty for a message id this client does not handle.
void decode_known(int message_id, FieldReader& reader, int server_version, std::optional<Incoming>& out) {
  using namespace detail;
  switch (message_id) {
    case in::ORDER_STATUS:
      out.emplace(decode_order_status(reader));
      return;
    case in::ERR_MSG:
      out.emplace(decode_error_message(reader, server_version));
      return;
    case in::OPEN_ORDER:
      // The longest record: decoded where it stays instead of being moved there.
      decode_open_order(reader, server_version,
                        std::get<OpenOrder>(out.emplace(std::in_place_type<OpenOrder>)));
      return;
    case in::NEXT_VALID_ID:
      out.emplace(NextValidId{version_then_id(reader, "orderId")});
      return;
    case in::CONTRACT_DATA:
      out.emplace(decode_contract_data(reader));
      return;
    case in::EXECUTION_DATA:
      out.emplace(decode_execution_data(reader, server_version));
      return;
    case in::MANAGED_ACCTS:
      out.emplace(decode_managed_accounts(reader));
      return;
    case in::CURRENT_TIME: {
      reader.skip("version");
      out.emplace(CurrentTime{reader.int64("time")});
      return;
    }
    case in::CONTRACT_DATA_END:
      out.emplace(ContractDataEnd{version_then_id(reader, "reqId")});
      return;
    case in::OPEN_ORDER_END:
      out.emplace(OpenOrderEnd{});
      return;
    case in::EXECUTION_DATA_END:
      out.emplace(ExecutionDataEnd{version_then_id(reader, "reqId")});
      return;
    case in::COMMISSION_REPORT:
      out.emplace(decode_commission_report(reader));
      return;
    case in::POSITION_DATA:
      out.emplace(decode_position_data(reader));
      return;
    case in::POSITION_END:
      out.emplace(PositionEnd{});
      return;
    case in::ACCOUNT_SUMMARY:
      out.emplace(decode_account_summary(reader));
      return;
    case in::ACCOUNT_SUMMARY_END:
      out.emplace(AccountSummaryEnd{version_then_id(reader, "reqId")});
      return;
    case in::SYMBOL_SAMPLES:
      out.emplace(decode_symbol_samples(reader));
      return;
    case in::PNL:
      out.emplace(decode_pnl(reader));
      return;
    case in::CURRENT_TIME_IN_MILLIS:
      // Unlike CURRENT_TIME, this message has no version to skip; the value comes right after the
      // id.
      out.emplace(CurrentTimeInMillis{reader.int64("timeInMillis")});
      return;
    default:
      // Assigned, not emplaced, because decode_market_data returns an optional of its own, which
      // may be empty.
      out = decode_market_data(message_id, reader);
      return;
  }
}

}  // namespace

Result<std::optional<Incoming>> decode_message(std::span<const std::string_view> fields, int server_version) {
  // One object returned on every path, so it is built in the caller's place and never
  // moved (a decoded OPEN_ORDER is a few kilobytes of strings).
  Result<std::optional<Incoming>> message{std::in_place};
  if (fields.empty()) {
    message = fail(protocol_error("malformed message: no fields"));
    return message;
  }
  int message_id = 0;
  const std::string_view id_text = fields[0];
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), message_id);
  // Both tests are needed. For "12x" from_chars reports no error but stops at the x, so the end
  // pointer gives it away; an empty text or a number too large for int sets the error code. The
  // message quotes at most 40 characters of the bad id.
  if (ec != std::errc() || end != id_text.data() + id_text.size()) {
    message = fail(
        protocol_error(fmt::format("malformed message: its id {:?} is not a number", id_text.substr(0, 40))));
    return message;
  }
  const char* name = name_of(message_id);
  if (name == nullptr) return message;  // not handled here: nothing to decode

  FieldReader reader(fields, name);
  decode_known(message_id, reader, server_version, *message);
  if (auto status = reader.status(); !status) message = fail(status.error());
  return message;
}

}  // namespace tollvane::tws
