// The credential store against the real kernel keyring, inside a private user namespace.
#include "store/kernel_keyring.hpp"

#include <keyutils.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "private_keyring.hpp"

namespace tollvane {
namespace {

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::use_private_keyring()); }

  // Clears an entry between tests when the whole suite runs in one process.
  static void remove_key(const char* description) {
    long key = keyctl_search(KEY_SPEC_USER_KEYRING, "user", description, 0);
    if (key >= 0) keyctl_invalidate(static_cast<key_serial_t>(key));
  }
  void TearDown() override {
    remove_key("tollvane:username");
    remove_key("tollvane:password");
  }
};

TEST_F(KeyringTest, MissingEntryFailsWithTheStoresOwnText) {
  auto entry = get_entry("username");
  ASSERT_TRUE(entry.has_value());
  auto secret = entry->get_password();
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().message, "Required key not available");
}

TEST_F(KeyringTest, StoredSecretReadsBackThroughAFreshEntry) {
  ASSERT_TRUE(get_entry("username")->set_password("trader.one@example.test").has_value());
  ASSERT_TRUE(get_entry("password")->set_password("p4ss w0rd \"quoted\" ünï").has_value());

  EXPECT_EQ(get_entry("username")->get_password().value(), "trader.one@example.test");
  EXPECT_EQ(get_entry("password")->get_password().value(), "p4ss w0rd \"quoted\" ünï");
}

TEST_F(KeyringTest, StoringAgainReplacesTheSecret) {
  auto entry = get_entry("password").value();
  ASSERT_TRUE(entry.set_password("first-secret-value").has_value());
  ASSERT_TRUE(entry.set_password("second").has_value());
  EXPECT_EQ(entry.get_password().value(), "second");
}

// The README tells users to store credentials with `keyctl add user tollvane:NAME ... @u`;
// the program must find exactly such keys, and write keys that keyctl can find.
TEST_F(KeyringTest, EntriesAreUserKeysInTheUserKeyring) {
  ASSERT_TRUE(get_entry("username")->set_password("stored-by-program").has_value());
  long key = keyctl_search(KEY_SPEC_USER_KEYRING, "user", "tollvane:username", 0);
  ASSERT_GE(key, 0);

  const std::string outside = "stored-by-keyctl";
  ASSERT_GE(add_key("user", "tollvane:password", outside.data(), outside.size(), KEY_SPEC_USER_KEYRING), 0);
  EXPECT_EQ(get_entry("password")->get_password().value(), outside);
}

TEST_F(KeyringTest, OversizedSecretIsRefusedWithTheStoresText) {
  auto stored = get_entry("password")->set_password(std::string(40000, 'x'));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message, "Invalid argument");
}

}  // namespace
}  // namespace tollvane
