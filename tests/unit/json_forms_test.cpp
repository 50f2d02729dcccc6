#include "records/json_forms.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tollvane::json {
namespace {

Result<Order> order(std::string_view text) {
  return decode_text(text, decode_order);
}

std::string order_id_of(const char* json) {
  auto decoded = order(std::string(R"({"orderId":)") + json + "}");
  EXPECT_TRUE(decoded) << json;
  return decoded ? decoded->orderId.value_or("<absent>") : "<error>";
}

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
  EXPECT_EQ(order_id_of("null"), "<absent>");
  auto chain = order(R"({"orderChainId":42})");
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->orderChainId, "42");
}

TEST(OrderForm, QuantitiesReadOnlyFromNumbers) {
  EXPECT_EQ(quantity_of(R"("NaN")"), std::nullopt);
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
  EXPECT_EQ(*decoded, Order{});
}

TEST(OrderForm, ReadsEveryMember) {
  auto decoded = order(R"({
    "account":"ACC","orderId":7,"orderCode":"OC","version":3,"clientOrderId":"c1","actionCode":"NEW",
    "legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING","finalStatus":false,"side":"BUY",
    "tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":"NaN","legRatio":1,
    "quantity":10,"filledQuantity":0,"remainingQuantity":10,"averagePrice":null}],
    "issueTime":"t1","transactionTime":"t2","orderChainId":"ch","quantity":10,"limitPrice":1.25,
    "averagePrice":null,"filledQuantity":0,"remainingQuantity":10,"rejectReason":"r","timeInForce":"GTC",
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
  EXPECT_EQ(leg.price, std::nullopt);
  EXPECT_EQ(leg.legRatio, 1.0);
  EXPECT_EQ(leg.averagePrice, std::nullopt);
  EXPECT_EQ(decoded->limitPrice, 1.25);
  EXPECT_EQ(decoded->averagePrice, std::nullopt);
  EXPECT_EQ(decoded->timeInForce, "GTC");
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
  EXPECT_EQ(decoded->time, JsonText{"1700000000000"});
  EXPECT_EQ(decoded->modifiedTime, JsonText{R"("yesterday")"});
  EXPECT_EQ(decoded->symbol, std::nullopt);

  // Position numbers are plain numbers: a string is an error, not absent.
  auto wrong = decode_text(R"({"quantity":"5"})", decode_position);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, R"(invalid type: string "5", expected f64)");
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

  EXPECT_FALSE(decode_instrument_text(R"({"additionalFields":{"a":1}})"));
  EXPECT_FALSE(decode_instrument_text(R"({"precision":2.5})"));
  EXPECT_FALSE(decode_instrument_text(R"({"symbol":"A","symbol":"B"})"));
  EXPECT_FALSE(decode_instrument_text("not json"));
}

TEST(AccountMetricsForm, NumbersOrNullOnly) {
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
