/*
 * Builds the payloads of three market-data requests as chained writes to a MessageWriter, whose
 * finish() gives the string or an error. The order of the calls is the wire layout, so a value
 * cannot be moved or left out without shifting those behind it.
 */
#include "tws/encode_market_data.hpp"

#include "tws/contract_fields.hpp"
#include "tws/field_writer.hpp"
#include "tws/protocol_constants.hpp"

namespace tollvane::tws {

Result<std::string> encode_req_mkt_data(int32_t req_id, const Contract& c, std::string_view generic_ticks,
                                        bool snapshot, bool regulatory_snapshot) {
  MessageWriter writer(out::REQ_MKT_DATA);
  writer.integer(11).integer(req_id);
  write_contract_fields(writer, c);
  // For other security types nothing is written here, not even a count of 0. A BAG with two legs
  // sends 1 + 2 * 4 = 9 fields.
  if (c.sec_type == "BAG") {
    // A combination's legs, in the short form of this request (no open/close or short-sale fields).
    writer.integer(static_cast<int64_t>(c.combo_legs.size()));
    for (const ComboLeg& leg : c.combo_legs) {
      writer.integer(leg.con_id)
          .integer(leg.ratio)
          .text("combo leg action", leg.action)
          .text("combo leg exchange", leg.exchange);
    }
  }
  write_delta_neutral_contract(writer, c);
  return writer.text("generic tick list", generic_ticks)
      .boolean(snapshot)
      .boolean(regulatory_snapshot)
      .empty()  // market data options: reserved by IB, always empty
      .finish();
}

Result<std::string> encode_cancel_mkt_data(int32_t req_id) {
  return MessageWriter(out::CANCEL_MKT_DATA).integer(2).integer(req_id).finish();
}

Result<std::string> encode_req_market_data_type(int32_t market_data_type) {
  return MessageWriter(out::REQ_MARKET_DATA_TYPE).integer(1).integer(market_data_type).finish();
}

}  // namespace tollvane::tws
