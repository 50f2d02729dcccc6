// The "did you mean" choice: the closest known name, only when it is close enough to be a slip.
#include "tollvane/nearest_name.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tollvane {
namespace {

TEST(EditDistance, CountsInsertionsDeletionsSubstitutionsAndSwaps) {
  struct Case {
    std::string_view a, b;
    std::size_t distance;
  };
  for (const Case& c : std::vector<Case>{{"", "", 0},
                                         {"status", "status", 0},
                                         {"stauts", "status", 1},  // two neighbours swapped
                                         {"broker_typ", "broker_type", 1},
                                         {"acount", "account", 1},
                                         {"STATUS", "status", 0},  // letter case ignored
                                         {"kitten", "sitting", 3},
                                         {"", "abc", 3}}) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(NearestName, OffersOnlyACloseEnoughName) {
  const std::vector<std::string_view> names{"status", "positions", "orders", "history", "login", "logout"};
  EXPECT_EQ(nearest_name("stauts", names), std::optional<std::string>("status"));
  EXPECT_EQ(nearest_name("histroy", names), std::optional<std::string>("history"));
  EXPECT_EQ(nearest_name("order", names), std::optional<std::string>("orders"));
  EXPECT_EQ(nearest_name("logit", names), std::optional<std::string>("login"));
  // The first of equally close names.
  const std::vector<std::string_view> ties{"--stop", "--step"};
  EXPECT_EQ(nearest_name("--stap", ties), std::optional<std::string>("--stop"));
  EXPECT_EQ(nearest_name("foo", names), std::nullopt);
  EXPECT_EQ(nearest_name("x", names), std::nullopt);  // every name is as far as its length
  // A short name takes one edit at most: "qty" is two from "key".
  const std::vector<std::string_view> hotkey_keys{"key", "action", "quantity"};
  EXPECT_EQ(nearest_name("qty", hotkey_keys), std::nullopt);
  EXPECT_EQ(nearest_name("kye", hotkey_keys), std::optional<std::string>("key"));
  EXPECT_EQ(nearest_name("status", names), std::nullopt);
  EXPECT_EQ(nearest_name(std::string(10000, 'a'), names), std::nullopt);
}

}  // namespace
}  // namespace tollvane
