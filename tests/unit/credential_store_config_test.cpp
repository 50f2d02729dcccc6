// The [credentials] table: which credential store the configuration names, how a wrong
// value is reported, and that writing the file back keeps a forced choice.
#include <string>

#include <gtest/gtest.h>

#include "config/config_reader.hpp"
#include "config/config_writer.hpp"
#include "tollvane/config.hpp"

namespace tollvane {
namespace {

using config_detail::config_to_toml;
using config_detail::parse_config_text;

const std::string BROKER = "[broker]\nbase_url = \"https://dx.example\"\n";

// Pairs the text appended after the broker table with the store it has to select.
struct StoreCase {
  const char* text;
  CredentialStoreChoice expected;
};

class StoreChoice : public ::testing::TestWithParam<StoreCase> {};

// Checks the choice after the first parse and again after writing and reparsing, so a loss in the
// writer can be told apart from a wrong parse.
TEST_P(StoreChoice, ParsesAndSurvivesAWriteBack) {
  auto parsed = parse_config_text(BROKER + GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->credentials.store, GetParam().expected);
  auto written = config_to_toml(*parsed);
  ASSERT_TRUE(written);
  auto reread = parse_config_text(*written);
  ASSERT_TRUE(reread) << *written;
  EXPECT_EQ(reread->credentials.store, GetParam().expected) << *written;
}

// The first three cases reach Auto by different routes: no table, an empty table and the explicit
// value.
INSTANTIATE_TEST_SUITE_P(
    Values, StoreChoice,
    ::testing::Values(StoreCase{"", CredentialStoreChoice::Auto},
                      StoreCase{"[credentials]\n", CredentialStoreChoice::Auto},
                      StoreCase{"[credentials]\nstore = \"auto\"\n", CredentialStoreChoice::Auto},
                      StoreCase{"[credentials]\nstore = \"kernel\"\n", CredentialStoreChoice::Kernel},
                      StoreCase{"[credentials]\nstore = \"secret-service\"\n",
                                CredentialStoreChoice::SecretService}));

TEST(StoreChoiceErrors, UnknownValueNamesTheAllowedOnesAndThePlace) {
  auto parsed = parse_config_text(BROKER + "[credentials]\nstore = \"Kernel\"\n");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(
      parsed.error(),
      "unknown variant `Kernel`, expected one of `auto`, `secret-service`, `kernel` at line 4, column 9");
}

TEST(StoreChoiceErrors, WrongType) {
  auto parsed = parse_config_text(BROKER + "[credentials]\nstore = 1\n");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("invalid type: integer"), std::string::npos) << parsed.error();
}

// Auto produces no table at all, while a forced store must be written or it would fall back to
// Auto on the next read.
TEST(StoreChoiceWriting, TheDefaultIsLeftOut) {
  Config config;
  config.broker.base_url = "https://dx.example";
  EXPECT_EQ(config_to_toml(config).value().find("[credentials]"), std::string::npos);
  config.credentials.store = CredentialStoreChoice::Kernel;
  EXPECT_NE(config_to_toml(config).value().find("[credentials]\nstore = \"kernel\"\n"), std::string::npos);
}

}  // namespace
}  // namespace tollvane
