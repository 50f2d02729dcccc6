/*
 * Maps the roles of the screen to ncurses attributes through one shared record, installed.
 * choose_theme settles the name, install_theme fills the record and registers a colour pair per
 * role once curses is running, and style only reads the result. Palette rows, attribute slots and
 * pair numbers all follow the numeric value of Role, so a change to that enum must be carried
 * through here.
 */
#include "tui/theme.hpp"

#include <array>

namespace tollvane::cli::tui {
namespace {

// Counts the roles from the last enumerator, so Error has to stay last: a role added after it
// would index past the arrays.
constexpr int kRoles = static_cast<int>(Role::Error) + 1;

struct Installed {
  bool colour = false;
  std::array<attr_t, kRoles> extra{};  // attributes added to the role's colour pair
};
Installed installed;

struct Colours {
  short foreground;
  short background;
};

// Foreground and background per role; -1 is the terminal's own colour.
std::array<Colours, kRoles> palette(const std::string& name) {
  // Any name but dark and light gets -1 here, which ncurses accepts as a colour only after
  // use_default_colors().
  const short bg = name == "dark" ? COLOR_BLACK : name == "light" ? COLOR_WHITE : -1;
  const short fg = name == "dark" ? COLOR_WHITE : name == "light" ? COLOR_BLACK : -1;
  const short accent = name == "light" ? COLOR_BLUE : COLOR_CYAN;
  const short gain = COLOR_GREEN;
  const short loss = COLOR_RED;
  return {{
      {fg, bg},                    // Normal
      {accent, bg},                // Title
      {COLOR_BLACK, accent},       // Header
      {COLOR_BLACK, COLOR_GREEN},  // Paper
      {COLOR_WHITE, COLOR_RED},    // Live
      {COLOR_WHITE, COLOR_RED},    // Armed
      {COLOR_BLACK, COLOR_GREEN},  // Safe
      {gain, bg},                  // Gain
      {loss, bg},                  // Loss
      {fg, bg},                    // Dim
      {fg, bg},                    // Selected (reverse)
      {COLOR_YELLOW, bg},          // Warning
      {loss, bg},                  // Error
  }};
}

// Tells roles apart without colour: Loss is bold while Gain stays plain, and Armed differs from
// Live by blinking. Roles not set here keep no attributes.
std::array<attr_t, kRoles> mono_attributes() {
  std::array<attr_t, kRoles> attributes{};
  attributes[static_cast<int>(Role::Title)] = A_BOLD;
  attributes[static_cast<int>(Role::Header)] = A_REVERSE;
  attributes[static_cast<int>(Role::Paper)] = A_BOLD;
  attributes[static_cast<int>(Role::Live)] = A_REVERSE | A_BOLD;
  attributes[static_cast<int>(Role::Armed)] = A_REVERSE | A_BOLD | A_BLINK;
  attributes[static_cast<int>(Role::Safe)] = A_BOLD;
  attributes[static_cast<int>(Role::Loss)] = A_BOLD;
  attributes[static_cast<int>(Role::Dim)] = A_DIM;
  attributes[static_cast<int>(Role::Selected)] = A_REVERSE;
  attributes[static_cast<int>(Role::Warning)] = A_BOLD;
  attributes[static_cast<int>(Role::Error)] = A_BOLD;
  return attributes;
}

}  // namespace

ThemeChoice choose_theme(const std::optional<std::string>& configured, bool no_color) {
  ThemeChoice choice;
  const std::string name = configured.value_or("default");
  if (name == "default" || name == "dark" || name == "light" || name == "mono") {
    choice.theme.name = name;
  } else {
    choice.warning = "unknown theme \"" + name + "\" (known: default, dark, light, mono); using default";
  }
  // Comes last so that it overrides any configured name, while a warning about an unknown name is
  // still returned.
  if (no_color) choice.theme.name = "mono";
  return choice;
}

void install_theme(const Theme& theme) {
  // Starts from a clean record, with the mono attributes in place before the early return, so
  // style works on a terminal without colours too.
  installed = Installed{};
  installed.extra = mono_attributes();
  if (theme.name == "mono" || !has_colors()) return;
  start_color();
  if (theme.name == "default") use_default_colors();
  installed.colour = true;
  const auto colours = palette(theme.name);
  for (int role = 0; role < kRoles; ++role) {
    short foreground = colours[role].foreground;
    short background = colours[role].background;
    if (theme.name != "default") {
      // Without use_default_colors, -1 is not a colour: fall back to the theme's own.
      if (foreground < 0) foreground = theme.name == "light" ? COLOR_BLACK : COLOR_WHITE;
      if (background < 0) background = theme.name == "light" ? COLOR_WHITE : COLOR_BLACK;
    }
    // Pair 0 is reserved by ncurses for the default colours, so role n uses pair n + 1; style has
    // to add the same 1.
    init_pair(static_cast<short>(role + 1), foreground, background);
  }
  // Colour carries the meaning now; keep only the attributes that read as structure.
  installed.extra.fill(0);
  installed.extra[static_cast<int>(Role::Title)] = A_BOLD;
  installed.extra[static_cast<int>(Role::Armed)] = A_BOLD;
  installed.extra[static_cast<int>(Role::Live)] = A_BOLD;
  // Dim and Selected share Normal's colours in the palette, so these attributes are all that sets
  // them apart.
  installed.extra[static_cast<int>(Role::Dim)] = A_DIM;
  installed.extra[static_cast<int>(Role::Selected)] = A_REVERSE;
  // Pair 1 belongs to Normal (role 0); as the window background it also covers cells where nothing
  // is drawn.
  if (theme.name != "default") bkgd(COLOR_PAIR(1));
}

// For Title (role 1) in a colour theme this gives A_BOLD combined with COLOR_PAIR(2); in mono just
// A_BOLD.
attr_t style(Role role) {
  const int index = static_cast<int>(role);
  attr_t attributes = installed.extra[index];
  if (installed.colour) attributes |= COLOR_PAIR(index + 1);
  return attributes;
}

}  // namespace tollvane::cli::tui
