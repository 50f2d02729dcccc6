/*
 * Checks how JSON envelopes become typed messages and how those messages become broker events.
 * Most tests pass literal text to `decode`, pull the expected variant alternative out with `as`,
 * compare its fields, and hand the message to `into_broker_events` to see how many events come
 * out. Two levels of failure are kept apart: a malformed envelope is an error result, while a
 * readable envelope whose type is unknown or whose body doesn't fit becomes `Unhandled` and gives
 * no events. The remaining tests call single steps directly: the quick quote reader, the
 * short-locate conversions and `value_to_string`. Times are computed against a fixed `NOW`, so the
 * results don't depend on the clock.
 */
#include "dxtrade/broker_events.hpp"
#include "dxtrade/envelope.hpp"
#include "dxtrade/messages.hpp"
#include "dxtrade/quote_envelope.hpp"
#include "dxtrade/wire_conversions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dxtrade/wire_records_decode.hpp"
#include "log_capture.hpp"
#include "records/order_json.hpp"
#include "tollvane/log.hpp"

namespace tollvane::dxtrade {
namespace {

// For envelopes that must be readable. An error result is recorded as a non-fatal failure and
// replaced by a marked `Unhandled`, so the caller still gets a message to inspect. Tests that
// expect an error result call `decode_envelope_message` themselves.
DxTradeMessage decode(std::string_view envelope) {
  auto message = decode_envelope_message(envelope);
  EXPECT_TRUE(message) << envelope << ": " << (message ? "" : message.error().message);
  return message ? std::move(*message) : DxTradeMessage{message::Unhandled{"<decode failed>", nullptr}};
}

// Takes the alternative out by value. With the wrong alternative it records a failure with the
// index found and returns `M{}`, so later checks compare against defaults instead of throwing
// `std::bad_variant_access`. `M` therefore has to be default constructible.
template <typename M>
M as(const DxTradeMessage& message) {
  EXPECT_TRUE(std::holds_alternative<M>(message)) << "alternative " << message.index();
  return std::holds_alternative<M>(message) ? std::get<M>(message) : M{};
}

// `decode` also falls back to `Unhandled`, so a broken envelope would satisfy this check too; the
// test still fails then, because `decode` has already recorded the error.
bool is_unhandled(const DxTradeMessage& message) {
  return std::holds_alternative<message::Unhandled>(message);
}

std::vector<Order> orders_of(std::string_view envelope) {
  return as<message::Orders>(decode(envelope)).orders;
}

// --- Envelope ---------------------------------------------------------------------------

TEST(WsEnvelope, TypeIsRequiredAccountAndBodyDefaultToNull) {
  // The type is the one member whose absence makes the whole envelope an error. Nothing could be
  // dispatched without it, so there is no `Unhandled` to fall back to.
  auto missing = decode_envelope_message(R"({"accountId":1,"body":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `type`");

  auto only_type = as<message::Unhandled>(decode(R"({"type":"SOMETHING_NEW"})"));
  EXPECT_EQ(only_type.message_type, "SOMETHING_NEW");
  EXPECT_TRUE(only_type.body.is_null());

  // Goes one level lower, to the envelope decoder itself, because `Unhandled` exposes the body but
  // not the account. The unknown member `extra` is passed over without an error.
  auto decoded = json::decode_text(R"({"type":"X","extra":1})", decode_ws_envelope);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->accountId.is_null());
  EXPECT_TRUE(decoded->body.is_null());
}

// These are error results, not `Unhandled`. A repeated member fails even when both values are
// equal, as with the two `accountId` entries of 1, and text after the closing brace fails as well.
TEST(WsEnvelope, RepeatedMembersAndWrongKindsFail) {
  for (std::string_view text : {R"({"type":"A","type":"B"})", R"({"type":"A","body":1,"body":2})",
                                R"({"type":"A","accountId":1,"accountId":1})", R"({"type":1})", R"(["type"])",
                                R"({"type":"A"} trailing)"}) {
    EXPECT_FALSE(decode_envelope_message(text)) << text;
  }
}

// Type names match case-sensitively, so `orders` isn't `ORDERS`. The body is kept whole in
// `Unhandled`, yet such a message yields no events.
TEST(WsEnvelope, UnknownTypesAndLowerCaseGiveUnhandledWithTheBody) {
  auto lower = as<message::Unhandled>(decode(R"({"type":"orders","body":[{"a":1}]})"));
  EXPECT_EQ(lower.message_type, "orders");
  EXPECT_EQ(lower.body, nlohmann::json::parse(R"([{"a":1}])"));
  EXPECT_TRUE(into_broker_events(DxTradeMessage{lower}).empty());
}

// --- Accounts -------------------------------------------------------------------------

TEST(AccountsMessage, ListAndCurrentAreNormalised) {
  // The three list entries cover the forms an id can take: a number, text and null. Null counts as
  // present, so the third account is accepted.
  auto accounts = as<message::Accounts>(decode(
      R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A-1","paperMoney":true},
          "availableAccounts":[{"id":123,"accountCode":"C123","cashType":"MARGIN","tradeAssetTypes":["STOCK"],
          "currency":"USD","paperMoney":false},{"id":"A-1","paperMoney":true},{"id":null}]}})"));
  ASSERT_EQ(accounts.available.size(), 3u);
  ASSERT_TRUE(accounts.current);

  // The list and the current account travel together in one event, not one event per account. The
  // numeric id 123 arrives as the text "123".
  auto events = into_broker_events(DxTradeMessage{accounts});
  ASSERT_EQ(events.size(), 1u);
  const auto& event = std::get<event::Accounts>(events[0]);
  ASSERT_EQ(event.accounts.size(), 3u);
  EXPECT_EQ(event.accounts[0].id, "123");
  EXPECT_EQ(event.accounts[0].account_code, "C123");
  EXPECT_EQ(event.accounts[0].cash_type, "MARGIN");
  EXPECT_EQ(event.accounts[0].trade_asset_types, (std::vector<std::string>{"STOCK"}));
  EXPECT_EQ(event.accounts[0].currency, "USD");
  EXPECT_EQ(event.accounts[0].paper_money, false);
  // From `"id":null`. A null id turns into empty text, whereas leaving the id out fails the body,
  // as the next test shows.
  EXPECT_EQ(event.accounts[2].id, "");
  ASSERT_TRUE(event.current);
  EXPECT_EQ(event.current->id, "A-1");
  EXPECT_EQ(event.current->paper_money, true);
}

// Absent and null differ for the list: without `availableAccounts` it is empty, but an explicit
// null makes the message `Unhandled`. For `currentAccount` both simply mean that there is no
// current account.
TEST(AccountsMessage, AbsentListIsEmptyNullListFailsAccountNeedsId) {
  auto empty = as<message::Accounts>(decode(R"({"type":"ACCOUNTS","body":{}})"));
  EXPECT_TRUE(empty.available.empty());
  EXPECT_FALSE(empty.current);
  auto null_current = as<message::Accounts>(decode(R"({"type":"ACCOUNTS","body":{"currentAccount":null}})"));
  EXPECT_FALSE(null_current.current);

  EXPECT_TRUE(is_unhandled(decode(R"({"type":"ACCOUNTS","body":{"availableAccounts":null}})")));
  EXPECT_TRUE(
      is_unhandled(decode(R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"accountCode":"x"}]}})")));
  // One member of the wrong kind inside the current account is enough to reject the body; "yes"
  // isn't converted to a boolean.
  EXPECT_TRUE(
      is_unhandled(decode(R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":1,"paperMoney":"yes"}}})")));
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"ACCOUNTS"})")));  // null body
}

// This message is lenient where the others are strict. A numeric id, a body that is an array and a
// missing body all give an empty id instead of `Unhandled`. The number 42 isn't turned into "42"
// either, unlike the ids in `ACCOUNTS`.
TEST(AccountSwitchedMessage, StringIdOrEmpty) {
  EXPECT_EQ(as<message::AccountSwitched>(decode(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})"))
                .account_id,
            "B");
  EXPECT_EQ(as<message::AccountSwitched>(decode(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":42}})"))
                .account_id,
            "");
  EXPECT_EQ(as<message::AccountSwitched>(decode(R"({"type":"ACCOUNT_SWITCHED","body":[]})")).account_id, "");
  EXPECT_EQ(as<message::AccountSwitched>(decode(R"({"type":"ACCOUNT_SWITCHED"})")).account_id, "");
  auto events = into_broker_events(decode(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::AccountSwitched>(events[0]).account_id, "B");
}

// The account comes from the envelope, not from the body, and the number 1234 is carried as the
// text "1234".
TEST(MetricsMessage, CarriesEnvelopeAccountTextOrIsUnhandledWithoutMetrics) {
  auto metrics = as<message::Metrics>(decode(
      R"({"type":"ACCOUNT_METRICS","accountId":1234,"body":{"allMetrics":{"equity":5,"openPl":-1.5}}})"));
  EXPECT_EQ(metrics.account_id, "1234");
  EXPECT_EQ(metrics.metrics.equity, 5.0);
  EXPECT_EQ(metrics.metrics.openPl, -1.5);

  // `allMetrics` must be an object that decodes: null, absent, and a member of the wrong kind
  // (text "5" for a number) all end as `Unhandled`.
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":null}})")));
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"ACCOUNT_METRICS","body":{}})")));
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":"5"}}})")));
  EXPECT_TRUE(into_broker_events(decode(R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":null}})")).empty());

  auto events = into_broker_events(DxTradeMessage{metrics});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Metrics>(events[0]).account_id, "1234");
}

// --- Orders ---------------------------------------------------------------------------

struct FixupCase {
  // Also serves as the suffix of the generated test name, so it has to be unique and consist of
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  // A null pointer leaves the member out, while the text "null" writes an explicit JSON null. Text
  // ids need their own quotes here, since the string is spliced into the envelope as it stands.
  const char* envelope_account;  // JSON text of "accountId", or nullptr
  const char* order;             // JSON text of one order
  // What is left after the test has cleared the source fields, so a case names just the derived or
  // kept fields and `Order{}` means that nothing was filled in.
  Order expected;
};

// Builds an `Order` inside an expression, so that each case can state its expectation in the
// parameter list. Fields that `fill` doesn't touch keep their defaults.
Order with(auto&& fill) {
  Order order;
  fill(order);
  return order;
}

class OrderFixups : public testing::TestWithParam<FixupCase> {};

// Wraps one order in an envelope, decodes it and compares the entire order, so a fix-up that fills
// a field it should leave alone is caught as well.
TEST_P(OrderFixups, FillWhatThePlatformLeavesOut) {
  const auto& c = GetParam();
  // For the first case this gives `{"type":"ORDERS","accountId":98765,"body":[{}]}`. The comma
  // belongs to the account part, so the text stays valid JSON when the account is left out.
  std::string envelope =
      std::string(R"({"type":"ORDERS",)") +
      (c.envelope_account ? std::string(R"("accountId":)") + c.envelope_account + "," : "") + R"("body":[)" +
      c.order + "]}";
  auto orders = orders_of(envelope);
  ASSERT_EQ(orders.size(), 1u);
  // Works on a copy whose inputs are cleared. For example, `{"quantity":-5}` yields side SELL, and
  // without the resets the quantity itself would also differ from an expectation that lists the
  // side alone.
  Order got = orders[0];
  got.instruments.reset();  // compared separately where it matters
  got.createdTime.reset();
  got.modifiedTime.reset();
  got.lastFillTime.reset();
  got.quantity.reset();
  got.timeInForce.reset();
  EXPECT_EQ(got, c.expected) << c.name << "\n"
                             << order_to_json(got).dump() << "\n"
                             << order_to_json(c.expected).dump();
}

// A fix-up fills a field only when the order has no value of its own. The smallest instrument key
// is chosen bytewise: "B" (0x42) comes before "a" (0x61) and "b". Milliseconds are rounded down to
// whole seconds: 1999 gives second 1, and -1 gives 23:59:59 of the day before the epoch, where
// cutting towards zero would give the epoch itself. The last fill beats the modification time even
// when it is the later-listed choice's rival, and a time too large to format gives empty text, not
// an unset field.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderFixups,
    testing::Values(
        FixupCase{"account_from_numeric_envelope_id", "98765", "{}",
                  with([](Order& o) { o.account = "98765"; })},
        FixupCase{"account_from_text_envelope_id", R"("ACC")", "{}",
                  with([](Order& o) { o.account = "ACC"; })},
        FixupCase{"own_account_kept", R"("ACC")", R"({"account":"OWN"})",
                  with([](Order& o) { o.account = "OWN"; })},
        FixupCase{"no_envelope_account", nullptr, "{}", Order{}},
        FixupCase{"null_envelope_account", "null", "{}", Order{}},
        FixupCase{"empty_envelope_account", R"("")", "{}", Order{}},
        FixupCase{"instrument_is_smallest_key", nullptr, R"({"instruments":{"MSFT":1,"AAPL":2}})",
                  with([](Order& o) { o.instrument = "AAPL"; })},
        FixupCase{"instrument_bytewise_order", nullptr, R"({"instruments":{"b":1,"B":2,"a":3}})",
                  with([](Order& o) { o.instrument = "B"; })},
        FixupCase{"own_instrument_kept", nullptr, R"({"instrument":"IBM","instruments":{"AAPL":1}})",
                  with([](Order& o) { o.instrument = "IBM"; })},
        FixupCase{"empty_instruments_object", nullptr, R"({"instruments":{}})", Order{}},
        FixupCase{"instruments_not_an_object", nullptr, R"({"instruments":["AAPL"]})", Order{}},
        FixupCase{"instruments_null", nullptr, R"({"instruments":null})", Order{}},
        // Keys compare as the text they stand for, escapes resolved.
        FixupCase{"instrument_key_unescaped", nullptr, R"({"instruments":{"b":1,"\u0041x":2}})",
                  with([](Order& o) { o.instrument = "Ax"; })},
        FixupCase{"negative_quantity_sells", nullptr, R"({"quantity":-5})",
                  with([](Order& o) { o.side = "SELL"; })},
        FixupCase{"zero_quantity_buys", nullptr, R"({"quantity":0})", with([](Order& o) { o.side = "BUY"; })},
        FixupCase{"positive_quantity_buys", nullptr, R"({"quantity":3.5})",
                  with([](Order& o) { o.side = "BUY"; })},
        FixupCase{"no_quantity_no_side", nullptr, R"({"quantity":"NaN"})", Order{}},
        FixupCase{"own_side_kept", nullptr, R"({"side":"BUY","quantity":-5})",
                  with([](Order& o) { o.side = "BUY"; })},
        FixupCase{"tif_from_time_in_force", nullptr, R"({"timeInForce":"GTC"})",
                  with([](Order& o) { o.tif = "GTC"; })},
        FixupCase{"own_tif_kept", nullptr, R"({"tif":"DAY","timeInForce":"GTC"})",
                  with([](Order& o) { o.tif = "DAY"; })},
        FixupCase{"issue_time_from_created", nullptr, R"({"createdTime":1700000000123})",
                  with([](Order& o) { o.issueTime = "2023-11-14T22:13:20Z"; })},
        FixupCase{"transaction_time_prefers_last_fill", nullptr, R"({"lastFillTime":1999,"modifiedTime":0})",
                  with([](Order& o) { o.transactionTime = "1970-01-01T00:00:01Z"; })},
        FixupCase{"transaction_time_from_modified", nullptr, R"({"modifiedTime":-1})",
                  with([](Order& o) { o.transactionTime = "1969-12-31T23:59:59Z"; })},
        FixupCase{"own_times_kept", nullptr,
                  R"({"issueTime":"I","transactionTime":"T","createdTime":0,"lastFillTime":0})",
                  with([](Order& o) {
                    // Both source times are present as 0, which would otherwise read as the epoch.
                    // The order's own text wins and is kept as it is, although "I" and "T" aren't
                    // times.
                    o.issueTime = "I";
                    o.transactionTime = "T";
                  })},
        FixupCase{"time_out_of_range_is_empty_text", nullptr, R"({"createdTime":9223372036854775807})",
                  with([](Order& o) { o.issueTime = ""; })}),
    [](const auto& info) { return std::string(info.param.name); });

// Orders are decoded all or nothing: the first list starts with a good order, but the bad
// `version` in the second rejects both. A missing or non-array body is `Unhandled`, while an empty
// array is a valid message with no orders.
TEST(OrdersMessage, OneBadOrderFailsTheBodyAndWrongKindIsUnhandled) {
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"ORDERS","body":[{"orderId":1},{"version":"x"}]})")));
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"ORDERS","body":{"orderId":1}})")));
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"ORDERS","body":[{"instrument":"A","instrument":"B"}]})")));
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"ORDERS"})")));
  EXPECT_TRUE(orders_of(R"({"type":"ORDERS","body":[]})").empty());

  // The whole list goes out as one event with the envelope's account. An order with no members is
  // kept, and the numeric order id becomes the text "5".
  auto events = into_broker_events(decode(R"({"type":"ORDERS","accountId":"A","body":[{"orderId":5},{}]})"));
  ASSERT_EQ(events.size(), 1u);
  const auto& orders = std::get<event::Orders>(events[0]);
  EXPECT_EQ(orders.account_id, "A");
  ASSERT_EQ(orders.orders.size(), 2u);
  EXPECT_EQ(orders.orders[0].orderId, "5");
}

TEST(PositionsMessage, KeptUnchangedWithEnvelopeAccount) {
  // The envelope's account 7 is stored on the message alone; unlike an order, the position's own
  // `accountId` stays unset. The numeric `instrumentId` is still turned into text.
  auto positions = as<message::Positions>(decode(
      R"({"type":"POSITIONS","accountId":7,"body":[{"positionKey":{"instrumentId":11,"positionCode":"P"},"quantity":3}]})"));
  EXPECT_EQ(positions.account_id, "7");
  ASSERT_EQ(positions.positions.size(), 1u);
  EXPECT_EQ(positions.positions[0].accountId, std::nullopt);  // no fix-ups for positions
  EXPECT_EQ(positions.positions[0].positionKey->instrumentId, "11");
  // A quantity given as text rejects the body here, whereas an order with the quantity "NaN" still
  // decodes and merely gets no side.
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"POSITIONS","body":[{"quantity":"3"}]})")));
  auto events = into_broker_events(DxTradeMessage{positions});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Positions>(events[0]).account_id, "7");
}

// An instrument with no members is accepted, but each value in `additionalFields` must be text:
// the number 1 makes the message `Unhandled`. The list becomes a single event.
TEST(InstrumentsMessage, ListOfInstruments) {
  auto instruments = as<message::Instruments>(
      decode(R"({"type":"INSTRUMENTS","body":[{"id":1,"symbol":"AAPL","additionalFields":{"k":"v"}},{}]})"));
  ASSERT_EQ(instruments.instruments.size(), 2u);
  EXPECT_EQ(instruments.instruments[0].id, "1");
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"INSTRUMENTS","body":[{"additionalFields":{"k":1}}]})")));
  EXPECT_EQ(into_broker_events(DxTradeMessage{instruments}).size(), 1u);
}

// --- Quotes ---------------------------------------------------------------------------

TEST(QuoteMessages, ElementsWithoutSymbolAreDroppedAndFieldsMapped) {
  // `markPrice` is mapped to `last` and `date` to `timestamp`. The element with only a bid has no
  // symbol and is dropped quietly, without failing its neighbours, so three elements give two
  // quotes.
  auto quotes = as<message::Quotes>(decode(
      R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":10,"ask":10.5,"markPrice":10.25,"date":1700000000000},
          {"bid":1},{"symbol":"MSFT"}]})"));
  ASSERT_EQ(quotes.quotes.size(), 2u);
  const PriceQuote& aapl = quotes.quotes[0];
  EXPECT_EQ(aapl.symbol, "AAPL");
  EXPECT_EQ(aapl.bid, 10.0);
  EXPECT_EQ(aapl.ask, 10.5);
  EXPECT_EQ(aapl.last, 10.25);
  EXPECT_EQ(aapl.timestamp, 1700000000000);
  // The members are bid, ask, last, timestamp and symbol, in that order. A symbol alone is enough
  // for a quote; the absent prices stay unset instead of becoming 0.
  EXPECT_EQ(quotes.quotes[1], (PriceQuote{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "MSFT"}));

  // Quotes go out one event each, unlike orders or positions, which travel as one list.
  auto events = into_broker_events(DxTradeMessage{quotes});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<event::Quote>(events[1]).quote.symbol, "MSFT");
}

// Trades end up in the same `PriceQuote` form: `last` and `time` are mapped, bid and ask stay
// unset, and volume, quantity and direction don't reach the quote. The element without a symbol is
// dropped here too.
TEST(QuoteMessages, TradesGiveLastAndTimeOnly) {
  auto trades = as<message::Trades>(decode(
      R"({"type":"TRADE","body":[{"symbol":"AAPL","last":11.5,"volume":100,"quantity":5,"time":42,"lastDirection":1},
          {"last":1}]})"));
  ASSERT_EQ(trades.quotes.size(), 1u);
  EXPECT_EQ(trades.quotes[0], (PriceQuote{std::nullopt, std::nullopt, 11.5, 42, "AAPL"}));
  EXPECT_EQ(into_broker_events(DxTradeMessage{trades}).size(), 1u);
}

// Dropping is for a missing symbol; a malformed element rejects the whole array. That holds even
// for `volume`, which a quote doesn't carry: 1.5 isn't an integer, so the good element for "B" is
// lost with it.
TEST(QuoteMessages, OneBadElementFailsTheArray) {
  EXPECT_TRUE(
      is_unhandled(decode(R"({"type":"TRADE","body":[{"symbol":"A","volume":1.5},{"symbol":"B"}]})")));
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"QUOTE","body":[{"symbol":"A","date":1.5}]})")));
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"QUOTE","body":[{"symbol":"A","symbol":"B"}]})")));
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"QUOTE","body":{"symbol":"A"}})")));
}

// The quick reader of plain QUOTE envelopes either gives exactly the general decoder's
// message or leaves the envelope to it. `quick` says which of the two a case must take, so
// the plain layout keeps its quick way and everything doubtful keeps the general one.
TEST(QuoteMessages, TheQuickReaderAgreesWithTheGeneralDecoderOrStandsAside) {
  struct Case {
    std::string_view envelope;
    bool quick;
  };
  // The cases marked false mix broken JSON with valid envelopes that merely leave the plain
  // layout, such as an account, a body placed first, a space after the type's colon, or an
  // exponent. The largest unsigned 64-bit integer is quick as an `ask` but not as a `date`, since
  // it doesn't fit a signed 64-bit time. For fractions, 1234567.12345678 has fifteen digits and is
  // quick, while 1234567890.123456789 has nineteen and isn't.
  const Case cases[] = {
      {R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":189.5,"ask":189.54,"markPrice":189.52,"date":1717430400123}]})",
       true},
      {R"({"type":"QUOTE","body":[{"bid":1},{"symbol":null,"ask":2},{"symbol":"MSFT"},{"date":-5,"symbol":"B"}]})",
       true},
      {R"({"type":"QUOTE","body":[{"symbol":"X","bid":null,"ask":190,"markPrice":-0.0,"date":null}]})", true},
      {R"({"type":"QUOTE","body":[{"symbol":"X","bid":150.25,"ask":18446744073709551615,"markPrice":-7}]})",
       true},
      {R"({"type":"QUOTE","body":[{"symbol":"A\u0042C\n","bid":0.1}] })", true},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1234567.12345678,"ask":0.00001}]})", true},
      {R"({"type":"QUOTE","body":[]})", true},
      // Numbers converted from their text: signs of zero, fifteen digits, integers past that.
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":-0,"ask":-0.0,"markPrice":0.5}]})", true},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":0.12345678901234,"ask":123456789012345}]})", true},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":-9007199254740993,"ask":1234567890123456}]})", true},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":189.5 ,"ask":
        189.25
      }]})",
       true},
      // Left to the general decoder, whatever it makes of them.
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":01}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1.}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":.5}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":-}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1.5x}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":0.1234567890123456}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","date":1.5}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","date":18446744073709551615}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":123456789012345678901234567890}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1e400}]})", false},
      // More digits than a double holds exactly, or an exponent: simdjson's kernels may
      // round them apart.
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":104444444444444444444444444444444444444444444444444444444444444444444.5}]})",
       false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1.00000000000000000001e5}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1234567890.123456789}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1.5e2}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"bid":2}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","volume":1}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":"1"}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":[1]}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":7}]})", false},
      {R"({"type":"QUOTE","body":["AAPL"]})", false},
      {R"({"type":"QUOTE","body":{"symbol":"A"}})", false},
      {R"({"type":"QUOTE","body":null})", false},
      {R"({"type":"QUOTE","body":[],"accountId":1})", false},
      {R"({"type":"QUOTE","body":[],"type":"QUOTE"})", false},
      {R"({"type":"QUOTE","body":[],"body":[{"symbol":"A"}]})", false},
      {R"({"type":"QUOTE","body":[]} trailing)", false},
      {R"({"type":"QUOTE","body":[]}{})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A"}])", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A"},]})", false},
      {"{\"type\":\"QUOTE\",\"body\":[{\"symbol\":\"A\x01\"}]}", false},
      {"{\"type\":\"QUOTE\",\"body\":[{\"symbol\":\"A\xff\"}]}", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A\x"}]})", false},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":tru}]})", false},
      {R"({"type": "QUOTE","body":[]})", false},
      {R"({"body":[],"type":"QUOTE"})", false},
      {R"({"type":"TRADE","body":[{"symbol":"A","last":1}]})", false},
  };
  for (const Case& c : cases) {
    // Adds the envelope to each failure message in this round, as the checks below don't name the
    // case themselves.
    SCOPED_TRACE(c.envelope);
    auto quick = read_plain_quote_envelope(c.envelope);
    EXPECT_EQ(quick.has_value(), c.quick);
    // For a case left to the general decoder only the refusal matters. Some of these envelopes are
    // broken, so demanding a decoded message from them would be wrong.
    if (!quick) continue;
    // Calls the general path by name, so the quick result is compared with an independent
    // decoding. The later check through `decode` then covers the ordinary entry point, whichever
    // way that takes.
    auto general = decode_envelope_message_in_full(c.envelope);
    ASSERT_TRUE(general) << general.error().message;
    EXPECT_EQ(*general, DxTradeMessage{*quick});
    EXPECT_EQ(decode(c.envelope), DxTradeMessage{*quick});
  }
}

// The body is still checked in full although no quotes come of it: an `openInterest` of 0.5 makes
// the message `Unhandled`, while a good summary gives a message with an empty list and no events.
TEST(QuoteMessages, SummariesDecodeButYieldNoQuotes) {
  auto summaries = as<message::Summaries>(
      decode(R"({"type":"SUMMARY","body":[{"symbol":"AAPL","dayHigh":12,"dayLow":9,"openInterest":3}]})"));
  EXPECT_TRUE(summaries.quotes.empty());
  EXPECT_TRUE(into_broker_events(DxTradeMessage{summaries}).empty());
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"SUMMARY","body":[{"symbol":"AAPL","openInterest":0.5}]})")));
}

// --- Short locates --------------------------------------------------------------------

constexpr std::int64_t NOW = 1700000000000;  // 2023-11-14T22:13:20Z

// A complete order with an open offer. The tests take a copy and change the members they are
// about, so the unchanged values here are part of their expectations.
ShortLocateOrderWire locate_order() {
  ShortLocateOrderWire wire;
  wire.orderId = -17;
  wire.accountId = "A";
  wire.accountCode = "AC";
  wire.createdTime = 1000;
  wire.state = "LOCATE_OFFER_RECEIVED";
  wire.symbol = "GME";
  wire.requestedQuantity = 500;
  wire.offerQuantity = 300;
  wire.offerPrice = 0.02;
  wire.totalPrice = 6.0;
  wire.provider = "LOC1";
  // Read as a point in time in epoch milliseconds, not as a duration: 61000 becomes 00:01:01 on
  // the first day of 1970. Added to the creation time of 1000 it would have been 00:01:02.
  wire.expiresIn = 61000;
  return wire;
}

// The state maps to the status, and the offer quantity alone decides here whether a quote is
// attached. The provider becomes the request's destination, and the signed order id becomes text
// with its sign.
TEST(ShortLocateOrders, ConvertWithQuoteOnlyForAnOffer) {
  ShortLocateRequest request = request_from_locate_order(locate_order(), NOW);
  EXPECT_EQ(request.id, "-17");
  EXPECT_EQ(request.symbol, "GME");
  EXPECT_EQ(request.destination, "LOC1");
  EXPECT_EQ(request.quantity, 500);
  EXPECT_EQ(request.created_at, "1970-01-01T00:00:01Z");
  EXPECT_EQ(request.status, ShortLocateStatus::Quoted);
  ASSERT_TRUE(request.quote);
  // The members are expiry, quantity, price per share and total. The quantity is the 300 offered,
  // not the 500 requested, which stays on the request itself.
  EXPECT_EQ(*request.quote, (ShortLocateQuote{"1970-01-01T00:01:01Z", 300, 0.02, 6.0}));

  // An offer quantity of 0 removes the quote even though a price is still set. A creation time of
  // 0 counts as unknown and is replaced by the time passed in.
  auto no_offer = locate_order();
  no_offer.offerQuantity = 0;
  no_offer.createdTime = 0;
  no_offer.state = "LOCATE_FILLED";
  ShortLocateRequest plain = request_from_locate_order(no_offer, NOW);
  EXPECT_FALSE(plain.quote);
  EXPECT_EQ(plain.status, ShortLocateStatus::Accepted);
  EXPECT_EQ(plain.created_at, "2023-11-14T22:13:20Z");  // unknown creation: now

  // A negative expiry leaves the quote in place and only empties its expiry text, so readers of
  // `expires_at` have to cope with an empty string.
  auto no_expiry = locate_order();
  no_expiry.expiresIn = -1;
  EXPECT_EQ(request_from_locate_order(no_expiry, NOW).quote->expires_at, "");
}

// States match exactly. Unknown ones, including the lower-case "expired", fall back to `Pending`,
// so a new state doesn't end a request by mistake. Note that "REJECTED" gives `Failed`, not
// `Declined`.
TEST(ShortLocateOrders, StateTable) {
  const std::vector<std::pair<const char*, ShortLocateStatus>> cases = {
      {"PRICE_INQUIRED", ShortLocateStatus::Pending},
      {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
      {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted},
      {"LOCATE_FILLED", ShortLocateStatus::Accepted},
      {"REJECTED", ShortLocateStatus::Failed},
      {"EXPIRED", ShortLocateStatus::Expired},
      {"SOMETHING_ELSE", ShortLocateStatus::Pending},
      {"expired", ShortLocateStatus::Pending}};
  for (const auto& [state, status] : cases) EXPECT_EQ(status_from_locate_order_state(state), status) << state;
}

TEST(ShortLocateOrders, MessageDecodesEveryElementAndNeedsEveryRequiredMember) {
  // One complete wire entry as text. The failing variants below are cut from it, so each differs
  // from a good entry in just one member.
  const std::string entry =
      R"({"orderId":5,"accountId":"A","accountCode":"AC","createdTime":1000,"state":"EXPIRED","symbol":"GME",)"
      R"("requestedQuantity":100,"offerQuantity":0,"filledQuantity":0,"offerPrice":0,"fillPrice":0,)"
      R"("totalPrice":0,"provider":"LOC1","expiresIn":0})";
  auto orders = as<message::ShortLocateOrders>(
      decode(R"({"type":"SHORT_LOCATE_ORDER","body":[)" + entry + "," + entry + "]}"));
  ASSERT_EQ(orders.requests.size(), 2u);
  EXPECT_EQ(orders.requests[0].id, "5");
  EXPECT_EQ(orders.requests[0].status, ShortLocateStatus::Expired);
  // Each request becomes an event of its own, so two entries give two events.
  EXPECT_EQ(into_broker_events(DxTradeMessage{orders}).size(), 2u);

  // The leading comma is removed along with the member, which keeps the envelope valid JSON; the
  // rejection is then due to the missing provider and not to bad syntax. The good entry in front
  // shows that one bad element rejects the list.
  std::string without_provider = entry;
  without_provider.erase(without_provider.find(R"(,"provider":"LOC1")"),
                         std::string(R"(,"provider":"LOC1")").size());
  EXPECT_TRUE(is_unhandled(
      decode(R"({"type":"SHORT_LOCATE_ORDER","body":[)" + entry + "," + without_provider + "]}")));
  std::string fractional_id = entry;
  // 11 is the length of the text being replaced, `"orderId":5`: nine characters for the quoted
  // name, then the colon and the digit. The id has to be an integer, so 5.5 isn't rounded.
  fractional_id.replace(fractional_id.find(R"("orderId":5)"), 11, R"("orderId":5.5)");
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"SHORT_LOCATE_ORDER","body":[)" + fractional_id + "]}")));
}

// Decodes just the body, without an envelope, so the conversion can be called with a fixed time.
// If decoding fails, the failure is recorded and an empty body is returned, so the test can go on.
ShortLocateUpdateBody update_body(std::string_view text) {
  auto decoded = json::decode_text(text, decode_short_locate_update_body);
  EXPECT_TRUE(decoded) << text;
  return decoded ? *decoded : ShortLocateUpdateBody{};
}

// The smallest useful update. Without `id` the `requestId` identifies it, without a creation time
// the passed time is used, and text and quantity fall back to empty and 0. A rate alone is enough
// for a quote, here with quantity 0 and total 0.
TEST(ShortLocateUpdates, OnlyRequestIdStatusAndRate) {
  auto request = request_from_locate_update(
      update_body(R"({"requestId":"R1","status":"TIMEOUT","ratePerShare":0.05})"), NOW);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, "R1");
  EXPECT_EQ(request->symbol, "");
  EXPECT_EQ(request->destination, "");
  EXPECT_EQ(request->quantity, 0);
  EXPECT_EQ(request->status, ShortLocateStatus::Expired);
  EXPECT_EQ(request->created_at, "2023-11-14T22:13:20Z");
  ASSERT_TRUE(request->quote);
  EXPECT_EQ(*request->quote, (ShortLocateQuote{"", 0, 0.05, 0.0}));
}

TEST(ShortLocateUpdates, PreferencesBetweenAlternativeMembers) {
  // Every pair of rivals is present, so the result shows who wins: `id` over `requestId`,
  // `requestedQuantity` over `quantity`, `ratePerShare` over `rate`, and the text `expiresAt`,
  // kept as written, over `expirationTime`. The given total of 9.5 also stands, although 7 times
  // 0.25 is 1.75.
  auto full = request_from_locate_update(
      update_body(
          R"({"id":"I","requestId":"R","symbol":"GME","destination":"D","requestedQuantity":10,"quantity":20,)"
          R"("status":"QUOTED","availableQuantity":7,"rate":0.5,"ratePerShare":0.25,"totalCost":9.5,)"
          R"("expiresAt":"soon","expirationTime":1000,"createdTime":2000,"message":"m"})"),
      NOW);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id, "I");
  EXPECT_EQ(full->quantity, 10);
  EXPECT_EQ(full->created_at, "1970-01-01T00:00:02Z");
  EXPECT_EQ(*full->quote, (ShortLocateQuote{"soon", 7, 0.25, 9.5}));

  // The fallbacks: the quote takes its quantity from `quantity` when nothing is said to be
  // available, its price from `rate`, and its expiry from the milliseconds. With no `totalCost`
  // the total is computed as 20 times 0.5, which is 10.
  auto derived = request_from_locate_update(
      update_body(R"({"id":"I","quantity":20,"rate":0.5,"expirationTime":1000})"), NOW);
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->quantity, 20);
  EXPECT_EQ(*derived->quote, (ShortLocateQuote{"1970-01-01T00:00:01Z", 20, 0.5, 10.0}));

  // An available quantity also makes a quote by itself, with price and total at 0 and no expiry.
  auto available_only = request_from_locate_update(update_body(R"({"id":"I","availableQuantity":4})"), NOW);
  EXPECT_EQ(*available_only->quote, (ShortLocateQuote{"", 4, 0.0, 0.0}));

  // A total and an expiry aren't enough: without a rate or an available quantity there is no quote
  // to attach them to.
  auto no_quote = request_from_locate_update(update_body(R"({"id":"I","totalCost":5,"expiresAt":"x"})"), NOW);
  EXPECT_FALSE(no_quote->quote);

  // Without `id` or `requestId` there is nothing to match the update to, so the conversion returns
  // no request at all.
  EXPECT_FALSE(request_from_locate_update(update_body(R"({"symbol":"GME"})"), NOW));
}

// Several words share one status, and this vocabulary is separate from the locate-order states
// above. "REJECTED_BY_USER" is `Declined` while plain "REJECTED" is `Failed`. An absent, unknown
// or lower-case status is treated as `Pending`.
TEST(ShortLocateUpdates, StatusTable) {
  const std::vector<std::pair<std::optional<std::string>, ShortLocateStatus>> cases = {
      {"PENDING", ShortLocateStatus::Pending},
      {"SUBMITTED", ShortLocateStatus::Pending},
      {"PROCESSING", ShortLocateStatus::Pending},
      {"QUOTED", ShortLocateStatus::Quoted},
      {"OFFER", ShortLocateStatus::Quoted},
      {"AVAILABLE", ShortLocateStatus::Quoted},
      {"ACCEPTED", ShortLocateStatus::Accepted},
      {"FILLED", ShortLocateStatus::Accepted},
      {"CONFIRMED", ShortLocateStatus::Accepted},
      {"DECLINED", ShortLocateStatus::Declined},
      {"REJECTED_BY_USER", ShortLocateStatus::Declined},
      {"EXPIRED", ShortLocateStatus::Expired},
      {"TIMEOUT", ShortLocateStatus::Expired},
      {"FAILED", ShortLocateStatus::Failed},
      {"REJECTED", ShortLocateStatus::Failed},
      {"ERROR", ShortLocateStatus::Failed},
      {std::nullopt, ShortLocateStatus::Pending},
      {"quoted", ShortLocateStatus::Pending}};
  for (const auto& [status, expected] : cases) {
    EXPECT_EQ(status_from_locate_update_status(status), expected) << status.value_or("<absent>");
  }
}

// Four envelope types share one body format and one message, so the loop expects the same result
// from each. A body without any id, or with a numeric one, makes the message `Unhandled`.
TEST(ShortLocateUpdates, EveryUpdateTypeAndItsFailures) {
  for (const char* type :
       {"SHORT_LOCATE_UPDATE", "SHORT_LOCATE_QUOTE", "SHORT_LOCATE_STATUS", "SHORT_LOCATE_REQUEST"}) {
    auto update = as<message::ShortLocateUpdate>(decode(
        std::string(R"({"type":")") + type + R"(","body":{"id":"X","status":"FILLED","createdTime":0}})"));
    EXPECT_EQ(update.request.id, "X") << type;
    EXPECT_EQ(update.request.status, ShortLocateStatus::Accepted) << type;
    // A creation time of 0 is taken literally as the epoch here, whereas a locate order treats 0
    // as unknown and uses the current time.
    EXPECT_EQ(update.request.created_at, "1970-01-01T00:00:00Z") << type;
  }
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":5}})")));  // id must be text
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"SHORT_LOCATE_UPDATE","body":{"status":"FILLED"}})")));  // no id
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"SHORT_LOCATE_QUOTE","body":[]})")));

  auto events = into_broker_events(decode(R"({"type":"SHORT_LOCATE_STATUS","body":{"requestId":"R"}})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::ShortLocateUpdate>(events[0]).request.id, "R");
}

// An absent list means no destinations, but an explicit null or a code that isn't text rejects the
// body, the same distinction as for the account list.
TEST(ShortLocateDestinationsMessage, CodesOrEmpty) {
  EXPECT_EQ(as<message::ShortLocateDestinations>(
                decode(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["A","B"]}})"))
                .destinations,
            (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(
      as<message::ShortLocateDestinations>(decode(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{}})"))
          .destinations.empty());
  EXPECT_TRUE(
      is_unhandled(decode(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":null}})")));
  EXPECT_TRUE(
      is_unhandled(decode(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":[1]}})")));
}

// --- Routes and settings --------------------------------------------------------------

TEST(RoutesAndSettings, MapsOfTextOnly) {
  // Two levels of maps with text at the bottom. Unlike the destination codes, `defaultRoutes` is
  // required: an empty body is `Unhandled`, as is text where the inner map belongs.
  auto routes = as<message::DefaultRoutes>(decode(
      R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"123":{"STOCK":"SMART","OPTION":"X"}}}})"));
  EXPECT_EQ(routes.routes.at("123").at("STOCK"), "SMART");
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{}})")));
  EXPECT_TRUE(is_unhandled(
      decode(R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"1":"R"}}})")));

  // Values must already be text; `true` and 5 aren't converted, though an empty string is a valid
  // value. The `settings` member is required.
  auto settings =
      as<message::UserSettings>(decode(R"({"type":"USER_SETTINGS","body":{"settings":{"a":"1","b":""}}})"));
  EXPECT_EQ(settings.settings, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"USER_SETTINGS","body":{"settings":{"a":true}}})")));
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"USER_SETTINGS","body":{"settings":{"a":5}}})")));
  EXPECT_TRUE(is_unhandled(decode(R"({"type":"USER_SETTINGS","body":{}})")));

  // Routes and settings each become one event that holds the map unchanged.
  auto route_events = into_broker_events(DxTradeMessage{routes});
  ASSERT_EQ(route_events.size(), 1u);
  EXPECT_EQ(std::get<event::DefaultRoutes>(route_events[0]).routes, routes.routes);
  auto setting_events = into_broker_events(DxTradeMessage{settings});
  ASSERT_EQ(setting_events.size(), 1u);
  EXPECT_EQ(std::get<event::UserSettings>(setting_events[0]).settings, settings.settings);
}

// --- Trade-log rejections -------------------------------------------------------------

struct RejectionCase {
  const char* name;
  const char* body;
  // No value means that the message must end as `Unhandled` instead of a rejection.
  std::optional<message::OrderRejection> expected;
};

class TradeLogRejections : public testing::TestWithParam<RejectionCase> {};

TEST_P(TradeLogRejections, FirstQualifyingEntryWins) {
  const auto& c = GetParam();
  // The body is spliced in as raw JSON, so a case can supply an array, a single object or null.
  auto message = decode(std::string(R"({"type":"MESSAGE","body":)") + c.body + "}");
  if (c.expected) {
    EXPECT_EQ(as<message::OrderRejection>(message), *c.expected) << c.name;
  } else {
    EXPECT_TRUE(is_unhandled(message)) << c.name;
  }
}

// Entries are searched in order, and one qualifies when it is a `TRADE_LOG` entry whose status is
// REJECTED with a non-empty text reason; others are skipped, whatever their kind. Expected values
// read code, symbol, reason. The code is `orderKey`, or `orderCode` when the key isn't text, as
// with the 5 in the second case. A missing or non-text symbol becomes empty without disqualifying
// the entry. In the third case the first reason is empty, so "second" wins and "third" is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, TradeLogRejections,
    testing::Values(
        RejectionCase{"order_key",
                      R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",
            "rejectReason":"No funds","symbol":"AAPL","orderKey":"K1","orderCode":"C1"}}])",
                      message::OrderRejection{"K1", "AAPL", "No funds"}},
        RejectionCase{"order_code_when_key_not_text", R"([{"messageCategory":"TRADE_LOG","parametersTO":{
            "orderStatus":"REJECTED","rejectReason":"r","orderKey":5,"orderCode":"C1"}}])",
                      message::OrderRejection{"C1", "", "r"}},
        RejectionCase{"empty_reason_skipped", R"([
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"","symbol":"A"}},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"second","symbol":"B"}},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"third","symbol":"C"}}])",
                      message::OrderRejection{"", "B", "second"}},
        RejectionCase{"skips_other_entries", R"([1,"x",{"messageCategory":"OTHER"},
            {"messageCategory":"TRADE_LOG"},
            {"messageCategory":"TRADE_LOG","parametersTO":"REJECTED"},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"FILLED","rejectReason":"x"}},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":7}},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"ok","symbol":9}}])",
                      message::OrderRejection{"", "", "ok"}},
        RejectionCase{"object_body",
                      R"({"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",
            "rejectReason":"r"}})",
                      std::nullopt},
        RejectionCase{"nothing_qualifies",
                      R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED"}}])",
                      std::nullopt},
        RejectionCase{"null_body", "null", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TradeLogRejectionLine, WrittenEvenWithoutDebugOutput) {
  // With debug output on, the failed `ORDERS` body below would write a line as well, and the exact
  // comparison at the end couldn't hold.
  if (log::debug_enabled()) GTEST_SKIP() << "TOLLVANE_DEBUG is set for this run";
  // Has to exist before the two `decode` calls, since their output is what it collects. `stop`
  // hands back the collected text.
  test::LogCapture logged;
  decode(R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":)"
         R"({"orderStatus":"REJECTED","rejectReason":"Too late","symbol":"IBM"}}]})");
  decode(R"({"type":"ORDERS","body":{}})");  // a failure line, but only a debug one
  // Comparing the whole text proves both halves at once: the rejection is logged without debug
  // output, and the undecodable orders body adds nothing.
  EXPECT_EQ(logged.stop(), "[ws] ORDER REJECTED: symbol=IBM reason=Too late\n");
}

TEST(TradeLogRejectionEvents, OneOrderRejection) {
  // Built directly, without JSON, from three different values, so swapping any two members on the
  // way to the event would show.
  auto events = into_broker_events(DxTradeMessage{message::OrderRejection{"C", "S", "R"}});
  ASSERT_EQ(events.size(), 1u);
  const auto& rejection = std::get<event::OrderRejection>(events[0]);
  EXPECT_EQ(rejection.code, "C");
  EXPECT_EQ(rejection.symbol, "S");
  EXPECT_EQ(rejection.reason, "R");
}

// --- value_to_string ------------------------------------------------------------------

TEST(ValueToString, TextFormsOfEveryKind) {
  // Null and the empty string both give empty text, so the result can't tell them apart. Top-level
  // text loses its quotes, but text inside an array keeps them. 2.0 keeps its fraction, and the
  // largest unsigned 64-bit integer comes out digit for digit instead of passing through a double.
  // Object members come out sorted by key, so the input order of "b" and "a" is lost.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"null", ""},
      {R"("abc")", "abc"},
      {R"("")", ""},
      {"123", "123"},
      {"-5", "-5"},
      {"1.5", "1.5"},
      {"2.0", "2.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", "true"},
      {"false", "false"},
      {"[1,\"a\"]", "[1,\"a\"]"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"}};
  for (const auto& [text, expected] : cases) {
    auto value = json::decode_text(text, json::read_any);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(value_to_string(*value), expected) << text;
  }
}

}  // namespace
}  // namespace tollvane::dxtrade
