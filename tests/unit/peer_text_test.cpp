// The safe excerpt of outside text: secrets masked, length bounded on a character
// boundary, control sequences escaped.
#include "text/peer_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tollvane::text {
namespace {

// One row of the table. The text, options and secrets go into peer_excerpt, and the result must
// equal expected byte for byte.
struct Case {
  const char* name;
  std::string text;
  // An empty {} in a row keeps the defaults, which the rows show to be a cut after 500 characters
  // with the size mark.
  ExcerptOptions options;
  std::vector<std::string_view> secrets;
  std::string expected;
};

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(PeerExcerpt, Table) {
  const std::string long_ascii = std::string(600, 'a');
  // Both long inputs hold 600 bytes, but only the ASCII one has more than 500 characters. A cut
  // that counted bytes would shorten this one too.
  const std::string accents = repeat("\xC3\xA9", 300);  // 300 characters, 600 bytes
  // The CSI row splits its literal because a hex escape takes in every hex digit that follows, so
  // "\x9B2J" would not mean byte 9B and then "2J". In the two rows with a limit of 3, "password"
  // starts at index 2 in the first and is masked whole, while in the second it starts at index 3
  // and is cut away, leaving "abc" and the full size of 3 + 8 = 11 bytes.
  const std::vector<Case> cases = {
      {"short text unchanged", "denied", {}, {}, "denied"},
      {"newline and tab kept", "a\nb\tc", {}, {}, "a\nb\tc"},
      {"escape sequences shown escaped", "\x1b]0;pwned\x07\x1b[2J", {}, {}, "\\x1b]0;pwned\\x07\\x1b[2J"},
      {"carriage return and DEL escaped", "a\rb\x7f", {}, {}, "a\\x0db\\x7f"},
      {"C1 control (CSI) escaped",
       "x\xC2\x9B"
       "2J",
       {},
       {},
       "x\\xc2\\x9b2J"},
      {"invalid UTF-8 escaped byte by byte", "ok\xFF\xC3(", {}, {}, "ok\\xff\\xc3("},
      {"overlong form escaped", "\xC0\xAF", {}, {}, "\\xc0\\xaf"},
      {"multi-byte characters kept", "caf\xC3\xA9 \xE2\x82\xAC", {}, {}, "caf\xC3\xA9 \xE2\x82\xAC"},
      {"secret masked everywhere",
       R"({"username":"alice","password":"s3cret"} alice)",
       {},
       {"alice", "s3cret"},
       R"({"username":"***","password":"***"} ***)"},
      {"longer secret masked whole", "token=abcdef", {}, {"abc", "abcdef"}, "token=***"},
      {"cut after 500 characters with the size", long_ascii, {}, {}, std::string(500, 'a') + "… (600 bytes)"},
      {"cut counts characters, not bytes",
       accents,
       {200, true},
       {},
       repeat("\xC3\xA9", 200) + "… (600 bytes)"},
      {"300 characters are under the limit", accents, {}, {}, accents},
      {"cut without mark", long_ascii, {10, false}, {}, std::string(10, 'a')},
      {"no cut", long_ascii, kNoCut, {}, long_ascii},
      {"a secret across the cut is never shown in part", "xxpassword", {3, true}, {"password"}, "xx***"},
      {"a secret beyond the cut is not shown", "abcpassword", {3, true}, {"password"}, "abc… (11 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer_excerpt(c.text, c.options, c.secrets), c.expected) << c.name;
  }
}

// The secrets are not passed to peer_excerpt here, so they are held outside the call and nothing
// in this test clears them again.
TEST(PeerExcerpt, RememberedSecretsAreMaskedInEveryExcerpt) {
  remember_secret("hunter\"2");     // also masked in its JSON spelling
  remember_issued_secret("short");  // platform values under 8 bytes are not masked
  // At 16 bytes this value is long enough to be masked, while the 5 bytes of "short" stay
  // readable.
  remember_issued_secret("0123456789ABCDEF");
  EXPECT_EQ(peer_excerpt(R"({"password":"hunter\"2"} hunter"2 short 0123456789ABCDEF)"),
            R"({"password":"***"} *** short ***)");
}

TEST(PeerField, OneLineEscapedAndBounded) {
  // A rejection reason that tries to clear the screen, set the title and start a line of its own.
  EXPECT_EQ(peer_field("\x1b[2J\x1b]0;PWNED\x07\norder 1 FILLED\tx"),
            "\\x1b[2J\\x1b]0;PWNED\\x07\\x0aorder 1 FILLED\\x09x");
  // The C1 control is escaped as its two bytes and the stray \xFF as one, while the valid two-byte
  // character passes unchanged.
  EXPECT_EQ(peer_field("AA\xC2\x9BPL \xFF caf\xC3\xA9"), "AA\\xc2\\x9bPL \\xff caf\xC3\xA9");
  const std::string long_text(kMaxFieldChars + 5, 'a');
  // The size is written out as 305, so this line holds only while kMaxFieldChars is 300.
  EXPECT_EQ(peer_field(long_text), std::string(kMaxFieldChars, 'a') + "… (305 bytes)");
  EXPECT_EQ(escape_line(long_text), long_text);  // escaping alone never cuts
  EXPECT_EQ(escape_line("a\nb\xC2\x9B\xFF"), "a\\x0ab\\xc2\\x9b\\xff");
}

// Unlike escape_line, this keeps newlines and tabs, and it passes the invalid byte \xFF through as
// it is.
TEST(EscapeControls, EscapesOnlyControls) {
  EXPECT_EQ(escape_controls("line\n\ttab \x1b[31mred\xC2\x9B \xFF caf\xC3\xA9"),
            "line\n\ttab \\x1b[31mred\\xc2\\x9b \xFF caf\xC3\xA9");
}

}  // namespace
}  // namespace tollvane::text
