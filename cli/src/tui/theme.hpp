#pragma once
// Colours of the live screen. "default" (or no theme) keeps the terminal's own colours and
// only adds meaning colours on top; "dark" and "light" paint their own background; "mono"
// uses bold, dim and reverse only. NO_COLOR in the environment forces "mono".

#include <optional>
#include <string>

#include <curses.h>

namespace tollvane::cli::tui {

enum class Role {
  Normal,
  Title,
  Header,
  Paper,
  Live,
  Armed,
  Safe,
  Gain,
  Loss,
  Dim,
  Selected,
  Warning,
  Error
};

struct Theme {
  std::string name = "default";
};

struct ThemeChoice {
  Theme theme;
  std::optional<std::string> warning;  // an unknown theme name
};

// `no_color`: whether NO_COLOR is set to a non-empty value.
ThemeChoice choose_theme(const std::optional<std::string>& configured, bool no_color);

// Sets up the colour pairs after initscr(); falls back to mono when the terminal has no colours.
void install_theme(const Theme& theme);

// The attributes of a role under the installed theme.
attr_t style(Role role);

}  // namespace tollvane::cli::tui
