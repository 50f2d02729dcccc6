// The decisions of DXtrade session setup that need no network: what counts as a successful
// login, how a refused login answer is shown without the credentials, and the base URL form.

#include "dxtrade/connect.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tollvane::dxtrade {
namespace {

using nlohmann::json;

// The flag has to be the JSON boolean at loginInfoTO.successful. The text "true" and the number 1
// are refused rather than converted, and a list around either level is not looked into, so an
// answer of the wrong shape reads as a refused login.
TEST(LoginAnswer, OnlyTheBooleanTrueInsideLoginInfoCounts) {
  const struct {
    const char* answer;
    bool succeeded;
  } cases[] = {
      {R"({"loginInfoTO":{"successful":true}})", true},
      {R"({"loginInfoTO":{"successful":true,"userLogin":"x"},"serverTime":1})", true},
      {R"({"loginInfoTO":{"successful":"true"}})", false},
      {R"({"loginInfoTO":{"successful":1}})", false},
      {R"({"loginInfoTO":{"successful":false}})", false},
      {R"({"loginInfoTO":{}})", false},
      {R"({"loginInfoTO":[{"successful":true}]})", false},
      {R"({"successful":true})", false},
      {R"([{"loginInfoTO":{"successful":true}}])", false},
      {R"(true)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(login_succeeded(json::parse(c.answer)), c.succeeded) << c.answer;
}

// A text that contains a credential is replaced whole, not just at the match: "user alice is
// locked" becomes "[redacted]". Member names are treated like values, as the key "alice" shows,
// while numbers, booleans and null pass through.
TEST(LoginFailureDetails, PrettySortedWithEveryTextHoldingACredentialRedacted) {
  json answer = json::parse(R"({
    "loginInfoTO": {"userLogin": "alice", "successful": false, "attempts": 2,
                    "message": "user alice is locked", "hints": ["try s3cret!", "other", 5]},
    "alice": {"echo": "s3cret!"},
    "zeta": null
  })");
  EXPECT_EQ(login_failure_details(answer, "alice", "s3cret!"),
            "{\n"
            "  \"[redacted]\": {\n"
            "    \"echo\": \"[redacted]\"\n"
            "  },\n"
            "  \"loginInfoTO\": {\n"
            "    \"attempts\": 2,\n"
            "    \"hints\": [\n"
            "      \"[redacted]\",\n"
            "      \"other\",\n"
            "      5\n"
            "    ],\n"
            "    \"message\": \"[redacted]\",\n"
            "    \"successful\": false,\n"
            "    \"userLogin\": \"[redacted]\"\n"
            "  },\n"
            "  \"zeta\": null\n"
            "}");
}

// An empty string is found inside any text, so empty credentials have to be left out of the
// search, or the names and texts here would all be redacted.
TEST(LoginFailureDetails, EmptyCredentialsRedactNothingAndBadTextGivesTheEmptyText) {
  json answer = {{"loginInfoTO", {{"successful", "true"}, {"ratio", 12.0}}}};
  EXPECT_EQ(login_failure_details(answer, "", ""),
            "{\n  \"loginInfoTO\": {\n    \"ratio\": 12.0,\n    \"successful\": \"true\"\n  }\n}");
  // The byte 0xff cannot occur in UTF-8, so this answer has no valid JSON text; the caller gets an
  // empty string instead of an exception.
  EXPECT_EQ(login_failure_details(json{{"reason", std::string("bad \xff byte")}}, "alice", "pw"), "");
}

// Slashes inside the address stay, and a text made of slashes alone shrinks to nothing.
TEST(BaseUrl, EveryTrailingSlashIsRemoved) {
  EXPECT_EQ(trim_trailing_slashes("https://trade.example.com//"), "https://trade.example.com");
  EXPECT_EQ(trim_trailing_slashes("https://trade.example.com/app/"), "https://trade.example.com/app");
  EXPECT_EQ(trim_trailing_slashes("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
}

}  // namespace
}  // namespace tollvane::dxtrade
