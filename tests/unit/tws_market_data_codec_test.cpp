// The market-data codec: the requests against IB's own encoder byte for byte, and every
// tick message decoded, well-formed and broken (a broken one is an error, never a crash).

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tws/decode.hpp"
#include "tws/encode_market_data.hpp"
#include "tws/framing.hpp"
#include "tws_vectors.hpp"

namespace tollvane::tws {
namespace {

using nlohmann::json;

json load_vectors() {
  return test::load_tws_vectors("outgoing_market_data_derived_official.json");
}

using test::to_hex;

// These values go into the byte comparison with the reference vector, so changing one makes that
// vector fail.
Contract option_contract() {
  Contract c;
  c.symbol = "AAPL";
  c.sec_type = "OPT";
  c.last_trade_date_or_contract_month = "20261218";
  c.strike = 200.0;
  c.right = "C";
  c.multiplier = "100";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// The second leg starts as a copy of the first, so the two differ only in con_id and action. Their
// order in the list matters, because the comparison is byte for byte.
Contract bag_contract() {
  Contract c;
  c.symbol = "AAPL";
  c.sec_type = "BAG";
  c.exchange = "SMART";
  c.currency = "USD";
  ComboLeg buy;
  buy.con_id = 111;
  buy.ratio = 1;
  buy.action = "BUY";
  buy.exchange = "SMART";
  ComboLeg sell = buy;
  sell.con_id = 222;
  sell.action = "SELL";
  c.combo_legs = {buy, sell};
  return c;
}

TEST(TwsMarketDataVectors, RequestsMatchIbsEncoderByteForByte) {
  // Keyed by the vector's id without its version suffix. The entries are functions, so an encoder
  // runs only when its vector is reached, under that vector's trace.
  const std::map<std::string, std::function<Result<std::string>()>> builders = {
      {"req_mkt_data_aapl_stream",
       [] { return encode_req_mkt_data(1001, stock_contract("AAPL"), "", false); }},
      {"req_mkt_data_aapl_generic_ticks",
       [] { return encode_req_mkt_data(1002, stock_contract("AAPL"), "233,236", false); }},
      {"req_mkt_data_aapl_snapshot",
       [] { return encode_req_mkt_data(1003, stock_contract("AAPL"), "", true); }},
      {"req_mkt_data_aapl_option", [] { return encode_req_mkt_data(1004, option_contract(), "", false); }},
      {"req_mkt_data_bag_two_legs", [] { return encode_req_mkt_data(1005, bag_contract(), "", false); }},
      {"cancel_mkt_data", [] { return encode_cancel_mkt_data(1001); }},
      {"req_market_data_type_1", [] { return encode_req_market_data_type(1); }},
      {"req_market_data_type_3", [] { return encode_req_market_data_type(3); }},
      {"req_market_data_type_4", [] { return encode_req_market_data_type(4); }},
  };
  int compared = 0;
  const json file = load_vectors();
  for (const auto& vector : file.at("vectors")) {
    const std::string id = vector.at("id");
    // Cuts at the last "_sv", so "cancel_mkt_data_sv200" would give "cancel_mkt_data". An id
    // without that suffix stays whole, since substr accepts npos as the length.
    const std::string key = id.substr(0, id.rfind("_sv"));
    if (key.starts_with("req_global_cancel")) continue;  // an order request, tested with the orders
    SCOPED_TRACE(id);
    auto builder = builders.find(key);
    // A vector without an entry in the map is a failure, so a case added to the file cannot go
    // unchecked.
    ASSERT_NE(builder, builders.end()) << "no encoder case for " << key;
    auto payload = builder->second();
    ASSERT_TRUE(payload) << payload.error().message;
    // The vectors hold the whole frame, so the payload gets its length prefix before it is
    // compared.
    EXPECT_EQ(to_hex(frame(*payload)), vector.at("wire_hex").get<std::string>());
    ++compared;
  }
  // There are nine builders for ten vectors, so at least one key serves two version suffixes with
  // the same bytes. The fixed count also fails the test if the file loses vectors or the skip
  // above takes too many.
  EXPECT_EQ(compared, 10);
}

// The second call has a good contract and a bad tick list, so both arguments have to be checked.
TEST(TwsMarketDataEncoder, RefusesTextTheGatewayCannotTake) {
  EXPECT_FALSE(encode_req_mkt_data(1, stock_contract(std::string("AA\0PL", 5)), "", false));
  EXPECT_FALSE(encode_req_mkt_data(1, stock_contract("AAPL"), "233,\xc3\xa9", false));
}

// --- decoding ------------------------------------------------------------------------------

std::vector<std::string_view> fields_of(const std::vector<std::string>& texts) {
  // The views borrow from `texts`, which must outlive them.
  return {texts.begin(), texts.end()};
}

Result<std::optional<Incoming>> decode(const std::vector<std::string>& texts) {
  auto views = fields_of(texts);
  return decode_message(views, 200);
}

// Unwraps three layers: the result, the optional that is empty for an unknown message id, and the
// variant. When one of them does not fit, a default message comes back, so nothing empty is
// dereferenced and the caller can go on to its comparison.
MarketDataMessage decoded(const std::vector<std::string>& texts) {
  auto message = decode(texts);
  EXPECT_TRUE(message) << (message ? "" : message.error().message);
  if (!message || !*message) return {};
  // get_if gives null when the variant holds another kind of message, where std::get would throw.
  const auto* market = std::get_if<MarketDataMessage>(&**message);
  EXPECT_NE(market, nullptr);
  return market ? *market : MarketDataMessage{};
}

TEST(TwsMarketDataDecoder, EveryTickMessageKind) {
  struct Case {
    std::vector<std::string> fields;
    MarketDataMessage expected;
  };
  // Field 1 is a version that is not kept, except in message 81, which has none and starts with
  // the request id. An empty size and 2147483647 both read as unset, while "0" stays a real zero.
  // The price of -1 is passed on unchanged. The attribute mask stays a number: 5 is 4 + 1, two
  // flags set.
  const std::vector<Case> cases = {
      // Bid with can-auto-execute and pre-open, and the bid size in the same message.
      {{"1", "6", "1001", "1", "189.5", "300", "5"}, {1001, TickPrice{1, 189.5, Decimal("300"), 5}}},
      // A delayed bid whose size is empty (unset), and a "no quote" ask.
      {{"1", "6", "1001", "66", "189.5", "", "0"}, {1001, TickPrice{66, 189.5, Decimal(), 0}}},
      {{"1", "6", "1001", "2", "-1", "0", "0"}, {1001, TickPrice{2, -1.0, Decimal("0"), 0}}},
      {{"2", "6", "1001", "8", "1234567.5"}, {1001, TickSize{8, Decimal("1234567.5")}}},
      {{"2", "6", "1001", "0", "2147483647"}, {1001, TickSize{0, Decimal()}}},
      {{"45", "6", "1001", "49", "0.0"}, {1001, TickGeneric{49, 0.0}}},
      {{"46", "6", "1001", "45", "1765800000"}, {1001, TickString{45, "1765800000"}}},
      {{"57", "1", "1001"}, {1001, TickSnapshotEnd{}}},
      {{"58", "1", "1001", "3"}, {1001, MarketDataType{3}}},
      {{"81", "1001", "0.01", "9c0001", "3"}, {1001, TickReqParams{0.01, "9c0001", 3}}},
      // A tick type this client has no use for still decodes (and is ignored later).
      {{"1", "6", "7", "110", "1.5", "1", "0"}, {7, TickPrice{110, 1.5, Decimal("1"), 0}}},
      // Extra trailing fields are ignored.
      {{"2", "6", "1001", "3", "200", "extra"}, {1001, TickSize{3, Decimal("200")}}},
  };
  for (const auto& c : cases) {
    // Labels a case by message id and field 3, or by field 1 when there is no field 3: the
    // snapshot end has three fields and becomes "57/1".
    SCOPED_TRACE(c.fields[0] + "/" + c.fields[c.fields.size() > 3 ? 3 : 1]);
    EXPECT_EQ(decoded(c.fields), c.expected);
  }
}

TEST(TwsMarketDataDecoder, BrokenMessagesAreErrorsNamingTheField) {
  struct Case {
    std::vector<std::string> fields;
    std::string says;
  };
  // Fields count from 0 with the message id as 0, so a TICK_PRICE of six fields ends before field
  // 6. Message 81 has no version, which puts its request id at field 1 and not 2; 99999999999 is
  // too large for 32 bits.
  const std::vector<Case> cases = {
      {{"1", "6", "1001", "1", "189.5", "300"},
       "malformed TICK_PRICE message: it ends before field 6 (attrMask)"},
      {{"1", "6", "1001", "1", "abc", "300", "0"}, "field 4 (price)"},
      {{"1", "6", "x", "1", "1.0", "1", "0"}, "field 2 (reqId)"},
      {{"2", "6", "1001", "0", "lots"}, "field 4 (size)"},
      {{"2", "6", "1001"}, "TICK_SIZE message: it ends before field 3 (tickType)"},
      {{"45", "6", "1001", "49", "halted"}, "field 4 (value)"},
      {{"46", "6", "1001"}, "TICK_STRING"},
      {{"57", "1"}, "TICK_SNAPSHOT_END"},
      {{"58", "1", "1001", "delayed"}, "field 3 (marketDataType)"},
      {{"81", "1001", "0.01", "9c0001"},
       "TICK_REQ_PARAMS message: it ends before field 4 (snapshotPermissions)"},
      {{"81", "99999999999", "0.01", "9c0001", "3"}, "field 1 (reqId)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto message = decode(c.fields);
    ASSERT_FALSE(message);
    EXPECT_NE(message.error().message.find(c.says), std::string::npos) << message.error().message;
  }
}

TEST(TwsMarketDataDecoder, NamesOfTheMessages) {
  // The names are C strings, so their text has to be compared and not their addresses.
  EXPECT_STREQ(message_name(Incoming{decoded({"58", "1", "5", "1"})}), "MARKET_DATA_TYPE");
  EXPECT_STREQ(message_name(Incoming{decoded({"81", "5", "0.01", "x", "3"})}), "TICK_REQ_PARAMS");
  EXPECT_STREQ(message_name(Incoming{decoded({"1", "6", "5", "1", "1.0", "1", "0"})}), "TICK_PRICE");
  // This lookup goes by message id and answers null for one outside the market-data messages, so
  // its result must be checked before it is used as text.
  EXPECT_EQ(market_data_message_name(in::POSITION_DATA), nullptr);
}

}  // namespace
}  // namespace tollvane::tws
