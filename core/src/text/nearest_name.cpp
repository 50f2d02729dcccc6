#include "tollvane/nearest_name.hpp"

#include <algorithm>
#include <vector>

namespace tollvane {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names longer than this are not compared: nobody mistypes a key of that length, and the
// table below stays small.
constexpr std::size_t kLongestCompared = 64;

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  if (a.size() > kLongestCompared || b.size() > kLongestCompared) return std::max(a.size(), b.size());
  const std::size_t columns = b.size() + 1;
  // Three rows: the optimal string alignment distance looks two rows back for swaps.
  std::vector<std::size_t> before(columns), previous(columns), current(columns);
  for (std::size_t j = 0; j < columns; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j < columns; ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<std::string> nearest_name(std::string_view typed,
                                        std::span<const std::string_view> candidates) {
  // Two edits turn most short names into one another ("qty" into "key"): a short name may
  // differ by one only.
  constexpr std::size_t kShortName = 4;
  const std::size_t most_edits = typed.size() <= kShortName ? 1 : 2;
  std::optional<std::string_view> best;
  std::size_t best_distance = most_edits + 1;
  for (std::string_view candidate : candidates) {
    if (candidate == typed) return std::nullopt;
    const std::size_t distance = edit_distance(typed, candidate);
    if (distance < best_distance && distance < typed.size()) {
      best = candidate;
      best_distance = distance;
    }
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

}  // namespace tollvane
