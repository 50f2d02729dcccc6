#pragma once
// The symbol search: typed text is the query; Enter looks it up, or, once there are
// results, takes the selected one to the watchlist; Up/Down move through the results; Esc
// closes it. The lookup itself is the screen's (it takes a round trip to the broker); its
// answer comes back through take_answer.

#include <cstddef>
#include <string>
#include <vector>

#include "tollvane/error.hpp"
#include "tollvane/types.hpp"
#include "tui/key_chord.hpp"
#include "tui/popup_reaction.hpp"

namespace tollvane::cli::tui {

struct SearchModal {
  std::string query;
  bool searching = false;
  std::string message;  // "No matches.", an error
  std::vector<SymbolSuggest> results;
  std::size_t selected = 0;

  // Enter without results answers Search with the query, even an empty one: the screen
  // then starts the lookup (started) or says it is not connected (not_connected).
  PopupReaction press(const KeyChord& key);
  void started();
  void not_connected();
  // The broker's answer to the lookup of `asked`; dropped unless the query is still that.
  void take_answer(const std::string& asked, const Result<std::vector<SymbolSuggest>>& found);
};

}  // namespace tollvane::cli::tui
