/*
 * Runs byte sequences through is_valid_utf8 under its default strict rules and under
 * Utf8Rules::Structure, then checks utf8_char_length, which measures just the first character.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollvane {
namespace {

// Where the strict rules and the structure-only rules part: what each accepts.
TEST(Utf8, StrictAndStructureRulesDifferOnlyInTheSecondByteBounds) {
  struct Case {
    std::string bytes;
    bool strict;
    bool structure;
    const char* what;
  };
  // The four rows where the verdicts differ have a valid lead byte and the right number of
  // continuation bytes, but a second byte outside the range that lead allows: after E0 it must be
  // at least A0, so E0 80 AF fails the strict rules alone. Leads C0 and F5 fail both.
  const std::vector<Case> cases = {
      {"plain ascii", true, true, "ASCII"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, true, "two-, three- and four-byte characters"},
      {"", true, true, "the empty text"},
      {"\xE0\x80\xAF", false, true, "overlong three-byte form"},
      {"\xF0\x80\x80\xAF", false, true, "overlong four-byte form"},
      {"\xED\xA0\x80", false, true, "surrogate U+D800"},
      {"\xF4\x90\x80\x80", false, true, "above U+10FFFF"},
      {"\xC0\xAF", false, false, "overlong two-byte form (lead C0)"},
      {"\xF5\x80\x80\x80", false, false, "lead byte F5"},
      {"\x80", false, false, "lone continuation byte"},
      {"\xE2\x82", false, false, "character cut short"},
      {"\xE2\x28\xA1", false, false, "continuation byte missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.strict) << c.what;
    EXPECT_EQ(is_valid_utf8(c.bytes, Utf8Rules::Structure), c.structure) << c.what;
  }
}

TEST(Utf8, CharLengthIsTheLeadingCharacterOrZero) {
  // Zero stands for empty input as well as for an invalid start, so a loop that advances by this
  // length must stop on zero.
  EXPECT_EQ(utf8_char_length(""), 0u);
  EXPECT_EQ(utf8_char_length("a\xC3\xA9"), 1u);
  EXPECT_EQ(utf8_char_length("\xC3\xA9z"), 2u);
  EXPECT_EQ(utf8_char_length("\xF0\x9F\x98\x80"), 4u);
  EXPECT_EQ(utf8_char_length("\xED\xA0\x80"), 0u);
  EXPECT_EQ(utf8_char_length("\xED\xA0\x80", Utf8Rules::Structure), 3u);
}

}  // namespace
}  // namespace tollvane
