// Key chords of the configured hotkeys: what each configuration text binds, what is refused,
// how the key map names it, and how a hotkey list with mistakes is read.

#include <curses.h>

#include <gtest/gtest.h>

#include "tollvane/config.hpp"
#include "tui/hotkeys.hpp"
#include "tui/key_chord.hpp"

namespace tollvane::cli::tui {
namespace {

// In a KeyChord the first flag marks a curses key code as opposed to a character, and the last one
// marks Alt. Shift has no flag: it shows only in the code, as 'C' against 'c'.
struct ChordCase {
  const char* text;
  KeyChord chord;
  const char* shown;
};

class ParsesChord : public testing::TestWithParam<ChordCase> {};

// Goes both ways: the text must parse to the chord, and the chord must be named in its standard
// spelling, which can differ from the text, as "Meta+x" becomes "Alt+x".
TEST_P(ParsesChord, BindsTheKeyTheTerminalSends) {
  const ChordCase& c = GetParam();
  auto chord = parse_key_chord(c.text);
  ASSERT_TRUE(chord.has_value()) << chord.error();
  EXPECT_EQ(*chord, c.chord);
  EXPECT_EQ(describe_key_chord(*chord), c.shown);
}

// Ctrl with a letter is the letter's place in the alphabet, so K is 11. Shift with a function key
// adds 12, so Shift+F5 is KEY_F(17) and is named back as Shift+F5. In "Shift++" the last plus is
// the key, and "é" is one code point, 0xE9, not its separate UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Chords, ParsesChord,
    testing::Values(
        ChordCase{"Shift+!", {false, '!', false}, "!"}, ChordCase{"Shift+@", {false, '@', false}, "@"},
        ChordCase{"Shift+1", {false, '!', false}, "!"}, ChordCase{"Shift+C", {false, 'C', false}, "Shift+C"},
        ChordCase{"shift+c", {false, 'C', false}, "Shift+C"}, ChordCase{"Alt+1", {false, '1', true}, "Alt+1"},
        ChordCase{"Meta+x", {false, 'x', true}, "Alt+x"},
        ChordCase{"Alt+Shift+X", {false, 'X', true}, "Alt+Shift+X"},
        ChordCase{"Ctrl+K", {false, 11, false}, "Ctrl+K"},
        ChordCase{"control+a", {false, 1, false}, "Ctrl+A"}, ChordCase{"F5", {true, KEY_F(5), false}, "F5"},
        ChordCase{"Shift+F5", {true, KEY_F(17), false}, "Shift+F5"},
        ChordCase{"f12", {true, KEY_F(12), false}, "F12"}, ChordCase{"x", {false, 'x', false}, "x"},
        ChordCase{"+", {false, '+', false}, "+"}, ChordCase{"Shift++", {false, '+', false}, "+"},
        ChordCase{"Enter", {false, '\n', false}, "Enter"},
        ChordCase{"PageDown", {true, KEY_NPAGE, false}, "Pagedown"},
        ChordCase{"é", {false, 0xE9, false}, "é"}));

// Function keys run from F1 to F12, with nothing allowed after the number. A modifier with no key
// after it is refused, and so is Ctrl with a digit, a function key or Shift.
TEST(ParsesChord, RefusesWhatNoKeyProduces) {
  for (const char* text : {"", "Hyper+1", "F0", "F13", "F5x", "Ctrl+1", "Ctrl+Shift+K", "Ctrl+F5", "ab",
                           "Shift+", "Shift+Enter", "Alt+", "\x01", "Shift+ "}) {
    auto chord = parse_key_chord(text);
    EXPECT_FALSE(chord.has_value()) << '"' << text << "\" parsed";
    if (!chord) {
      EXPECT_FALSE(chord.error().empty());
    }
  }
}

TEST(ResolvesHotkeys, TheDefaultListIsUsableAsItIs) {
  const HotkeySet set = resolve_hotkeys(default_hotkeys());
  EXPECT_TRUE(set.warnings.empty());
  ASSERT_EQ(set.hotkeys.size(), 6u);
  const Hotkey* sell = set.find(KeyChord{false, '1', true});
  // Has to be an ASSERT, as the lines below dereference the pointer.
  ASSERT_NE(sell, nullptr);
  EXPECT_EQ(sell->action, HotkeyAction::LimitSell);
  EXPECT_DOUBLE_EQ(sell->price_offset, 0.05);
  EXPECT_EQ(set.find(KeyChord{false, '1', false}), nullptr);  // plain 1 is not Alt+1
  EXPECT_EQ(set.find(KeyChord{false, 'C', false})->action, HotkeyAction::CloseHalf);
}

// Warnings keep the order of the list, and a good entry adds none: the first five entries give
// warnings 0 to 4, the first F9 binds, and the second F9 gives warning 5. The earlier binding of a
// chord wins.
TEST(ResolvesHotkeys, MistakesBecomeWarningsAndTheRestStays) {
  const HotkeySet set = resolve_hotkeys({
      {"Hyper+Q", "limit_buy", 1.0, std::nullopt},           // unknown chord
      {"F5", "buy_everything", 1.0, std::nullopt},           // unknown action
      {"F6", "limit_buy", std::nullopt, std::nullopt},       // no quantity
      {"F7", "limit_sell", -3.0, std::nullopt},              // negative quantity
      {"F8", "limit_buy", 1.0, -0.5},                        // negative offset
      {"F9", "close_position", std::nullopt, std::nullopt},  // fine
      {"F9", "close_half", std::nullopt, std::nullopt},      // chord taken
  });
  ASSERT_EQ(set.hotkeys.size(), 1u);
  EXPECT_EQ(set.hotkeys[0].action, HotkeyAction::ClosePosition);
  ASSERT_EQ(set.warnings.size(), 6u);
  EXPECT_NE(set.warnings[0].find("Hyper"), std::string::npos);
  EXPECT_NE(set.warnings[1].find("buy_everything"), std::string::npos);
  EXPECT_NE(set.warnings[5].find("already bound"), std::string::npos);
}

}  // namespace
}  // namespace tollvane::cli::tui
