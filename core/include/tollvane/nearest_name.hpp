#pragma once
// The known name a mistyped one was most likely meant to be, for "did you mean" hints in
// the messages about configuration keys, subcommands and options.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tollvane {

// The number of single-character insertions, deletions, substitutions and swaps of two
// neighbours that turn `a` into `b`, letter case ignored.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate closest to `typed`, when it is close enough to be a slip of the keyboard
// (one edit for a name of up to four characters, two for a longer one, and always fewer
// than the typed name's length); the first of equally close ones. Nothing when `typed` is
// itself a candidate.
std::optional<std::string> nearest_name(std::string_view typed, std::span<const std::string_view> candidates);

}  // namespace tollvane
