/*
 * Converts key chords between configuration text and the code a key press delivers. Parsing splits
 * the text at '+', gathers the modifiers, then tries the last part as a function key, a named key
 * and a single character, in that order. Shift and Ctrl are folded into the code itself, and only
 * Alt survives as a flag, so a parsed chord can be compared directly with a pressed one.
 * Describing reverses this with the same table of named keys.
 */
#include "tui/key_chord.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <utility>
#include <vector>

#include <curses.h>
#include <fmt/format.h>

namespace tollvane::cli::tui {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // of non-ASCII text can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What Shift turns a digit into on a US keyboard.
constexpr std::string_view kShiftedDigits = ")!@#$%^&*(";

// With function_key set, code is an ncurses KEY_* value; without it, a plain character. The two
// ranges overlap, so code means nothing without the flag.
struct NamedKey {
  std::string_view name;  // lower case
  bool function_key;
  int code;
};

const std::array<NamedKey, 15>& named_keys() {
  static const std::array<NamedKey, 15> keys{{
      {"enter", false, '\n'},
      {"tab", false, '\t'},
      {"esc", false, 27},
      {"space", false, ' '},
      {"backspace", true, KEY_BACKSPACE},
      {"delete", true, KEY_DC},
      {"insert", true, KEY_IC},
      {"home", true, KEY_HOME},
      {"end", true, KEY_END},
      {"pageup", true, KEY_PPAGE},
      {"pagedown", true, KEY_NPAGE},
      {"up", true, KEY_UP},
      {"down", true, KEY_DOWN},
      {"left", true, KEY_LEFT},
      {"right", true, KEY_RIGHT},
  }};
  return keys;
}

// Decodes one UTF-8 character filling the whole text; -1 otherwise.
int single_code_point(std::string_view text) {
  if (text.empty()) return -1;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  // Length 0 marks a byte that cannot start a character. The size check refuses texts of several
  // characters, such as "ab", as well as truncated ones.
  if (length == 0 || text.size() != length) return -1;
  // The mask keeps the payload bits of the lead byte. For the bytes C3 A9, 0xC3 & 0x1F is 3, and
  // the loop then gives (3 << 6) | 0x29 = 0xE9.
  int code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return -1;
    code = (code << 6) | (next & 0x3F);
  }
  return code;
}

// The inverse of single_code_point: the branch picks one to four bytes by the size of the code, so
// 0xE9 becomes C3 A9.
std::string encode_utf8(int code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

}  // namespace

std::expected<KeyChord, std::string> parse_key_chord(std::string_view text) {
  if (text.empty()) return std::unexpected("empty key chord");
  // Split on '+', but a trailing "+" is the plus key itself ("Shift++", "+").
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t plus = text.find('+', start);
    // For "Shift++" the first pass takes "Shift" and leaves start on the last '+', which is
    // therefore the key and not a separator.
    if (plus == start && plus + 1 == text.size()) {  // the key is '+'
      parts.push_back(text.substr(start));
      start = text.size();
      break;
    }
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
    // Reached by texts such as "Ctrl+", where a separator is followed by no key.
    if (start == text.size()) return std::unexpected(fmt::format("key chord \"{}\" ends with '+'", text));
  }

  bool shift = false, alt = false, ctrl = false;
  // Every part but the last must be a modifier. An empty part, as in "a++b", fails here as an
  // unknown one; repeating a modifier does no harm.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string modifier = lower(parts[i]);
    if (modifier == "shift") {
      shift = true;
    } else if (modifier == "alt" || modifier == "meta") {
      alt = true;
    } else if (modifier == "ctrl" || modifier == "control") {
      ctrl = true;
    } else {
      return std::unexpected(fmt::format("unknown modifier \"{}\" in key chord \"{}\"", parts[i], text));
    }
  }

  // The text is not empty, so the split has produced at least one part.
  const std::string_view key = parts.back();
  const std::string key_lower = lower(key);
  KeyChord chord;
  chord.alt = alt;

  // The digit test leaves a lone "f" to be read as a letter and lets other words starting with f
  // fall through to the unknown-key error.
  if (key_lower.size() >= 2 && key_lower[0] == 'f' &&
      std::isdigit(static_cast<unsigned char>(key_lower[1]))) {
    int number = 0;
    auto [end, error] = std::from_chars(key_lower.data() + 1, key_lower.data() + key_lower.size(), number);
    // The whole rest must be a number from 1 to 12, so "F12x" and "F0" are refused.
    if (error != std::errc() || end != key_lower.data() + key_lower.size() || number < 1 || number > 12) {
      return std::unexpected(fmt::format("unknown function key \"{}\" in key chord \"{}\"", key, text));
    }
    if (ctrl) return std::unexpected(fmt::format("Ctrl with a function key is not supported: \"{}\"", text));
    chord.function_key = true;
    // Shift+F5 thus becomes KEY_F(17), and describe_key_chord subtracts the 12 again.
    chord.code = KEY_F(number + (shift ? 12 : 0));  // terminals send Shift+Fn as F(n+12)
    return chord;
  }
  for (const NamedKey& named : named_keys()) {
    if (key_lower != named.name) continue;
    // Only Alt can be combined with a named key; it is already set in the chord.
    if (ctrl || shift)
      return std::unexpected(fmt::format("modifiers with \"{}\" are not supported: \"{}\"", key, text));
    chord.function_key = named.function_key;
    chord.code = named.code;
    return chord;
  }

  int code = single_code_point(key);
  if (code < 0) return std::unexpected(fmt::format("unknown key \"{}\" in key chord \"{}\"", key, text));
  // Control codes have to be written as Ctrl with a letter or as a named key.
  if (code < 0x20 || code == 0x7F)
    return std::unexpected(fmt::format("control character in key chord \"{}\"", text));
  if (ctrl) {
    if (code > 0x7F || !std::isalpha(code)) {
      return std::unexpected(fmt::format("Ctrl needs a letter: \"{}\"", text));
    }
    if (shift) return std::unexpected(fmt::format("Ctrl+Shift is not supported: \"{}\"", text));
    // Keeping the low five bits gives the control code a terminal sends: 'K' is 0x4B, so Ctrl+K is
    // 11.
    chord.code = std::toupper(code) & 0x1F;
    return chord;
  }
  if (shift) {
    if (code < 0x80 && std::isalpha(code)) {
      code = std::toupper(code);
    } else if (code < 0x80 && std::isdigit(code)) {
      // The digit is the index into the table, so Shift+1 gives '!' and Shift+0 gives ')'.
      code = kShiftedDigits[code - '0'];
    } else if (code < 0x80 && std::isalnum(code) == 0 && code != ' ') {
      // "Shift+!": the character already is the shifted one.
    } else {
      // Space and characters beyond ASCII end here, since what Shift makes of them is not known.
      return std::unexpected(fmt::format("Shift with \"{}\" is not supported: \"{}\"", key, text));
    }
  }
  chord.code = code;
  return chord;
}

std::string describe_key_chord(const KeyChord& chord) {
  std::string out = chord.alt ? "Alt+" : "";
  if (chord.function_key) {
    // The shifted range comes first only for reading; the two ranges do not overlap.
    if (chord.code >= KEY_F(13) && chord.code <= KEY_F(24))
      return out + fmt::format("Shift+F{}", chord.code - KEY_F(12));
    if (chord.code >= KEY_F(1) && chord.code <= KEY_F(12))
      return out + fmt::format("F{}", chord.code - KEY_F(0));
    for (const NamedKey& named : named_keys()) {
      if (named.function_key && named.code == chord.code) {
        std::string name(named.name);
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        return out + name;
      }
    }
    return out + fmt::format("key {}", chord.code);
  }
  if (chord.code > 0 && chord.code < 0x20) {
    if (chord.code == '\n') return out + "Enter";
    if (chord.code == '\t') return out + "Tab";
    if (chord.code == 27) return out + "Esc";
    // Undoes the five-bit mask: 'A' + 11 - 1 is 'K'.
    return out + fmt::format("Ctrl+{}", static_cast<char>('A' + chord.code - 1));
  }
  if (chord.code == ' ') return out + "Space";
  if (chord.code < 0x80 && std::isupper(chord.code)) return out + "Shift+" + static_cast<char>(chord.code);
  return out + encode_utf8(chord.code);
}

}  // namespace tollvane::cli::tui
