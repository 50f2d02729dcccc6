/*
 * Checks how orders, legs, positions, instruments and account metrics are read from JSON into
 * records. In an order some members are lenient: ids take other kinds as text and quantities drop
 * what is not a number, while a wrong kind elsewhere fails the whole order. Orders have two
 * readers, decode_order and the quicker read_plain_order, which may decline; read_order_list tries
 * the quick one first and has to answer as decode_order would. The same input can therefore be
 * fine in one form and an error in another, as a quoted quantity is for orders and positions.
 */
#include "records/json_forms.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tollvane::json {
namespace {

Result<Order> order(std::string_view text) {
  return decode_text(text, decode_order);
}

// The argument is pasted in as raw JSON, so a string needs its own quotes. The two markers keep an
// absent id and a failed decode apart from each other and from a real id.
std::string order_id_of(const char* json) {
  auto decoded = order(std::string(R"({"orderId":)") + json + "}");
  EXPECT_TRUE(decoded) << json;
  return decoded ? decoded->orderId.value_or("<absent>") : "<error>";
}

// An absent quantity and a failed decode both return nullopt; the EXPECT_TRUE is what tells them
// apart, so it has to stay.
std::optional<double> quantity_of(const char* json) {
  auto decoded = order(std::string(R"({"quantity":)") + json + "}");
  EXPECT_TRUE(decoded) << json;
  return decoded ? decoded->quantity : std::nullopt;
}

TEST(OrderForm, IdsReadAsTextWhateverTheirKind) {
  EXPECT_EQ(order_id_of("123456789"), "123456789");
  EXPECT_EQ(order_id_of("1.5"), "1.5");
  EXPECT_EQ(order_id_of("true"), "true");
  EXPECT_EQ(order_id_of(R"("A-1")"), "A-1");
  EXPECT_EQ(order_id_of("[1,2]"), "[1,2]");
  // Null means no id at all, not the text "null", although true does become "true".
  EXPECT_EQ(order_id_of("null"), "<absent>");
  auto chain = order(R"({"orderChainId":42})");
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->orderChainId, "42");
}

TEST(OrderForm, QuantitiesReadOnlyFromNumbers) {
  EXPECT_EQ(quantity_of(R"("NaN")"), std::nullopt);
  // A string of digits is not converted: it reads as absent, and the order still decodes.
  EXPECT_EQ(quantity_of(R"("12")"), std::nullopt);
  EXPECT_EQ(quantity_of("false"), std::nullopt);
  EXPECT_EQ(quantity_of("{}"), std::nullopt);
  EXPECT_EQ(quantity_of("null"), std::nullopt);
  EXPECT_EQ(quantity_of("7"), 7.0);
  EXPECT_EQ(quantity_of("-2.5"), -2.5);
}

TEST(OrderForm, EmptyObjectGivesAnAllAbsentOrder) {
  auto decoded = order("{}");
  ASSERT_TRUE(decoded);
  // No member of an order is required, so an empty object is a valid order equal to a default one.
  EXPECT_EQ(*decoded, Order{});
}

TEST(OrderForm, ReadsEveryMember) {
  auto decoded = order(R"({
    "account":"ACC","orderId":7,"orderCode":"OC","version":3,"clientOrderId":"c1","actionCode":"NEW",
    "legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING","finalStatus":false,"side":"BUY",
    "tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":"NaN","legRatio":1,
    "quantity":10,"filledQuantity":0,"remainingQuantity":10,"averagePrice":null}],
    "issueTime":"t1","transactionTime":"t2","orderChainId":"ch","quantity":10,"limitPrice":1.25,
    "stopPrice":1.2,"averagePrice":null,"filledQuantity":0,"remainingQuantity":10,"rejectReason":"r","timeInForce":"GTC",
    "instruments":{"AAPL":{"x":1}},"createdTime":1000,"modifiedTime":2000,"lastFillTime":-5,"unknown":[1]})");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->account, "ACC");
  EXPECT_EQ(decoded->orderId, "7");
  EXPECT_EQ(decoded->version, 3);
  EXPECT_EQ(decoded->legCount, 1);
  EXPECT_EQ(decoded->finalStatus, false);
  ASSERT_TRUE(decoded->legs);
  ASSERT_EQ(decoded->legs->size(), 1u);
  const OrderLeg& leg = decoded->legs->front();
  EXPECT_EQ(leg.positionEffect, "OPENING");
  // The leg gave "NaN" as a string, which a lenient price reads as absent instead of failing the
  // order.
  EXPECT_EQ(leg.price, std::nullopt);
  EXPECT_EQ(leg.legRatio, 1.0);
  EXPECT_EQ(leg.averagePrice, std::nullopt);
  EXPECT_EQ(decoded->limitPrice, 1.25);
  EXPECT_EQ(decoded->stopPrice, 1.2);
  EXPECT_EQ(decoded->averagePrice, std::nullopt);
  EXPECT_EQ(decoded->timeInForce, "GTC");
  // The instruments member is kept as compact JSON text, not as a decoded structure, so the
  // comparison is with the text itself.
  EXPECT_EQ(decoded->instruments, JsonText{R"({"AAPL":{"x":1}})"});
  EXPECT_EQ(decoded->createdTime, 1000);
  EXPECT_EQ(decoded->lastFillTime, -5);
}

struct FormError {
  const char* text;
  const char* error;
};

class OrderFormErrors : public testing::TestWithParam<FormError> {};

TEST_P(OrderFormErrors, FailTheWholeOrder) {
  auto decoded = order(GetParam().text);
  ASSERT_FALSE(decoded) << GetParam().text;
  EXPECT_EQ(decoded.error().message, GetParam().error);
}

// A fault inside a leg gives the bare message of the value that failed, without naming the leg or
// the member: an instrument of 5 reports only that a string was expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderFormErrors,
    testing::Values(
        FormError{R"({"account":1})", "invalid type: integer `1`, expected a string"},
        FormError{R"({"version":1.5})", "invalid type: floating point `1.5`, expected i64"},
        FormError{R"({"finalStatus":"true"})", R"(invalid type: string "true", expected a boolean)"},
        FormError{R"({"legs":{}})", "invalid type: map, expected a sequence"},
        FormError{R"({"legs":[{"instrument":5}]})", "invalid type: integer `5`, expected a string"},
        FormError{R"({"legs":[1]})", "invalid type: integer `1`, expected struct OrderLeg"},
        FormError{R"({"createdTime":"1"})", R"(invalid type: string "1", expected i64)"},
        // Lenient members are still members: giving one twice is an error.
        FormError{R"({"orderId":1,"orderId":2})", "duplicate field `orderId`"},
        FormError{R"({"quantity":"x","quantity":1})", "duplicate field `quantity`"},
        FormError{R"({"instruments":1,"instruments":2})", "duplicate field `instruments`"},
        FormError{R"([])", "invalid type: sequence, expected struct Order"}));

// The one-pass reader of pushed orders gives exactly decode_order's order, or stands aside
// (`quick` says which a case must take); the list reader answers as decode_order either way,
// errors included.
TEST(OrderForm, TheOnePassReaderAgreesWithTheMemberReaderOrStandsAside) {
  struct Case {
    std::string_view order;
    bool quick;
  };
  // The true cases include the limits of i64 for version and createdTime, where one more than the
  // maximum, 9223372036854775808, must be declined. They also show that a repeated unknown member
  // does not make the quick reader stand aside, while a repeated known one does, even if its
  // second value is null.
  const Case cases[] = {
      {R"({"orderId":880140,"orderCode":"OC1","version":2,"clientOrderId":"c7f1e2a4-5b3d-4e8f-9a10-000000880140",
           "actionCode":"NEW","legCount":1,"type":"MARKET","status":"COMPLETED","finalStatus":true,
           "legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":null,"legRatio":1.0,"quantity":100.0,
                    "filledQuantity":100.0,"remainingQuantity":0.0,"averagePrice":189.52}],
           "orderChainId":880140,"quantity":100.0,"limitPrice":null,"stopPrice":188.5,"averagePrice":189.52,
           "filledQuantity":100.0,"remainingQuantity":0.0,"timeInForce":"GTC",
           "instruments":{"AAPL":{"id":5001,"symbol":"AAPL"}},"createdTime":1717430400000,
           "modifiedTime":1717430400850,"lastFillTime":1717430400850})",
       true},
      // Every member, in another order, with unknown members among them.
      {R"({"unknown":[1,{"a":2}],"lastFillTime":-5,"modifiedTime":2000,"createdTime":1000,
           "instruments":{"AAPL":{"x":1.5,"y":"é"}},"timeInForce":"GTC","rejectReason":"r",
           "remainingQuantity":10,"filledQuantity":0,"averagePrice":null,"limitPrice":1.25,"quantity":"NaN",
           "orderChainId":"ch","transactionTime":"t2","issueTime":"t1","legs":[],"tif":"DAY","side":"BUY",
           "finalStatus":false,"status":"WORKING","instrument":"AAPL","type":"LIMIT","legCount":1,
           "actionCode":"NEW","clientOrderId":"c1","version":3,"orderCode":"OC","orderId":"7","account":"ACC",
           "unknown":2})",
       true},
      {R"({})", true},
      {R"({"orderId":1.5,"orderChainId":[1,2],"quantity":18446744073709551615,"limitPrice":-7})", true},
      {R"({"orderId":true,"orderChainId":{"a":null},"legs":null,"instruments":null,"account":null})", true},
      {R"({"version":9223372036854775807,"createdTime":-9223372036854775808,"legCount":0})", true},
      {R"({"legs":[{},{"price":"1","legRatio":true,"instrument":null,"x":1}]})", true},
      {R"({"legs":[{"quantity":1}],"instrument":"MSFT","instruments":{"AAPL":{}}})", true},
      // Left to the member reader, which names the fault (or, for some, reads them too).
      {R"({"account":1})", false},
      {R"({"version":1.5})", false},
      {R"({"version":9223372036854775808})", false},
      {R"({"finalStatus":"true"})", false},
      {R"({"legs":{}})", false},
      {R"({"legs":[{"instrument":5}]})", false},
      {R"({"legs":[1]})", false},
      {R"({"legs":[{"price":1,"price":2}]})", false},
      {R"({"createdTime":"1"})", false},
      {R"({"orderId":1,"orderId":2})", false},
      {R"({"quantity":"x","quantity":1})", false},
      {R"({"stopPrice":1,"stopPrice":"2"})", false},
      {R"({"instruments":1,"instruments":2})", false},
      {R"({"status":"A","status":null})", false},
      {R"([])", false},
      {R"("order")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    // The order is wrapped in a list of one so that a single parse serves all three readers: the
    // first two take the item and read_order_list takes the root.
    const std::string list = "[" + std::string(c.order) + "]";
    // The comparisons are made inside the callback because the Elements belong to the document
    // that decode_text has parsed.
    auto checked = decode_text(list, [&](Element root) -> Result<bool> {
      const Element item = root.at(0).value();
      Order quick;
      std::optional<Element> quick_instruments;
      const bool took = read_plain_order(item, quick, quick_instruments);
      EXPECT_EQ(took, c.quick);
      auto general = decode_order(item);
      // After a refusal the contents of quick are not looked at, as it may be partly filled. The
      // check goes one way only: what the quick reader takes must also decode in general, but
      // decode_order may accept an order that the quick one left alone.
      if (took) {
        EXPECT_TRUE(general) << general.error().message;
        if (general) {
          EXPECT_EQ(quick, *general);
        }
        // The quick reader hands out instruments twice, as an Element and as text in the order.
        // Both must be set or neither, and the Element written compactly must equal the text.
        EXPECT_EQ(quick_instruments.has_value(), quick.instruments.has_value());
        if (quick_instruments) {
          EXPECT_EQ(compact_text(*quick_instruments), quick.instruments->text);
        }
      }
      // The list reader, which takes the one-pass reader first, answers as decode_order.
      auto listed = read_order_list(root, [](Order&, const std::optional<Element>&) {});
      // Success must match first; then either the orders or the error messages are compared, so a
      // fallback inside the list reader cannot alter what a caller sees.
      EXPECT_EQ(listed.has_value(), general.has_value());
      if (listed && general) {
        EXPECT_EQ(listed->front(), *general);
      }
      if (!listed && !general) {
        EXPECT_EQ(listed.error().message, general.error().message);
      }
      // This value only says that the callback ran to its end; the findings are in the EXPECT
      // checks above.
      return true;
    });
    ASSERT_TRUE(checked) << checked.error().message;
  }
}

TEST(PositionForm, ReadsKeyAndAnyValuesAndFailsOnWrongKinds) {
  auto decoded = decode_text(
      R"({"uid":"u","accountId":"A","positionKey":{"instrumentId":1234,"positionCode":"P1"},"quantity":-5,
          "cost":100,"costBasis":20.5,"time":1700000000000,"modifiedTime":"yesterday","symbol":null})",
      decode_position);
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_TRUE(decoded->positionKey);
  EXPECT_EQ(decoded->positionKey->instrumentId, "1234");
  EXPECT_EQ(decoded->positionKey->positionCode, "P1");
  EXPECT_EQ(decoded->quantity, -5.0);
  // The two times accept any JSON and keep its text, so the number stays bare while the string
  // below keeps its quotes.
  EXPECT_EQ(decoded->time, JsonText{"1700000000000"});
  EXPECT_EQ(decoded->modifiedTime, JsonText{R"("yesterday")"});
  EXPECT_EQ(decoded->symbol, std::nullopt);

  // Position numbers are plain numbers: a string is an error, not absent.
  auto wrong = decode_text(R"({"quantity":"5"})", decode_position);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, R"(invalid type: string "5", expected f64)");
  // Inside the key, instrumentId accepts a number as text but positionCode must be a string, and
  // the fault in the key fails the whole position.
  auto bad_key = decode_text(R"({"positionKey":{"positionCode":1}})", decode_position);
  ASSERT_FALSE(bad_key);
}

TEST(InstrumentForm, ReadsMembersAndTheTextMap) {
  auto decoded = decode_instrument_text(
      R"({"id":99,"symbol":"AAPL","currencyPrecision":2,"precision":4,"pipsSize":0.01,"lotSize":1,
          "open":true,"additionalFields":{"a":"1","b":"2"}})");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->id, "99");
  EXPECT_EQ(decoded->symbol, "AAPL");
  EXPECT_EQ(decoded->currencyPrecision, 2);
  EXPECT_EQ(decoded->pipsSize, 0.01);
  EXPECT_EQ(decoded->lotSize, 1.0);
  EXPECT_EQ(decoded->open, true);
  EXPECT_EQ(decoded->additionalFields, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  // Four separate reasons to refuse: a map value that is not text, a fraction where an integer is
  // needed, a repeated member, and text that is not JSON.
  EXPECT_FALSE(decode_instrument_text(R"({"additionalFields":{"a":1}})"));
  EXPECT_FALSE(decode_instrument_text(R"({"precision":2.5})"));
  EXPECT_FALSE(decode_instrument_text(R"({"symbol":"A","symbol":"B"})"));
  EXPECT_FALSE(decode_instrument_text("not json"));
}

TEST(AccountMetricsForm, NumbersOrNullOnly) {
  // The string under other does no harm because the form does not read that name; the same kind
  // under equity, tested below, is an error.
  auto decoded =
      decode_text(R"({"equity":1000,"openPl":-1.5,"dayOpenPl":null,"other":"x"})", decode_account_metrics);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->equity, 1000.0);
  EXPECT_EQ(decoded->openPl, -1.5);
  EXPECT_EQ(decoded->dayOpenPl, std::nullopt);
  EXPECT_EQ(decoded->stockBuyingPower, std::nullopt);

  auto wrong = decode_text(R"({"equity":"1000"})", decode_account_metrics);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, R"(invalid type: string "1000", expected f64)");
}

}  // namespace
}  // namespace tollvane::json
