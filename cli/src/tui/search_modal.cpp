/*
 * Turns key presses and lookup answers into the state of the search pop-up; the lookup itself is
 * only asked for. What Enter does hangs on results: while empty it asks for a search, once filled
 * it takes the selected entry. Each edit of the query clears results, so an entry found for older
 * text cannot be added.
 */
#include "tui/search_modal.hpp"

#include <curses.h>

#include "tui/popup_keys.hpp"

namespace tollvane::cli::tui {

PopupReaction SearchModal::press(const KeyChord& key) {
  const bool enter = is_enter(key);
  if (is_escape(key)) return reaction::Close{};
  if (is_up(key) && selected > 0) {
    --selected;
  } else if (is_down(key) && selected + 1 < results.size()) {
    ++selected;
  } else if (enter && !results.empty()) {
    const auto symbol = results[selected].symbol;
    if (!symbol) return reaction::Close{};
    return reaction::AddSymbol{*symbol};
  } else if (enter) {
    return reaction::Search{query};
  } else if (key.function_key && key.code == KEY_BACKSPACE) {
    if (!query.empty()) query.pop_back();
    results.clear();
  } else if (!key.function_key && (key.code == 127 || key.code == 8)) {
    if (!query.empty()) query.pop_back();
    results.clear();
  } else if (!key.function_key && !key.alt && key.code >= 0x20 && key.code < 0x7F && query.size() < 32) {
    query += static_cast<char>(key.code);
    results.clear();
    message.clear();
  }
  return reaction::Stay{};
}

void SearchModal::started() {
  searching = true;
  message.clear();
}

void SearchModal::not_connected() {
  message = "not connected";
}

void SearchModal::take_answer(const std::string& asked, const Result<std::vector<SymbolSuggest>>& found) {
  if (query != asked) return;  // changed meanwhile
  searching = false;
  if (!found) {
    message = found.error().to_string();
  } else {
    results = *found;
    // Editing clears results but not selected, so the old index could lie past the end of a
    // shorter new list.
    selected = 0;
    if (results.empty()) message = "No matches.";
  }
}

}  // namespace tollvane::cli::tui
