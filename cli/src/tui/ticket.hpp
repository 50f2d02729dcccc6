#pragma once
// The order ticket: a small form for one order on the selected symbol. Keys edit it; Enter
// moves to the review, where the broker's own check of the order (DXtrade's pre-check, IB's
// what-if) is shown as the command line's preview shows it; Enter again sends once that
// check has answered, Esc goes back. It only builds the order; whether it may be sent is
// the screen's trade gate.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tui/key_chord.hpp"
#include "tui/order_rules.hpp"

namespace tollvane::cli::tui {

class Ticket {
 public:
  enum class Field { Quantity, Type, Limit, Stop, TimeInForce };
  enum class Stage { Editing, Review };
  // Review: the form just moved to the review; the broker's check of order() is wanted.
  enum class Outcome { Stay, Leave, Review, Send };

  // `side` "BUY" or "SELL"; the limit is prefilled with `price` (the ask for a buy, the bid for a sell).
  Ticket(std::string symbol, std::string side, std::optional<double> price);

  // Handles one key press.
  Outcome press(const KeyChord& key);

  // The order the form describes, or what is wrong with it.
  [[nodiscard]] std::expected<OrderIntent, std::string> order() const;

  // The broker's answer to the check of `checked`, as lines to show; kept only while the
  // review still shows that very order (an answer to an earlier form is dropped).
  void set_check(const OrderIntent& checked, std::vector<std::string> lines, bool refused);
  // The check's lines once it answered; none while it is under way.
  [[nodiscard]] const std::optional<std::vector<std::string>>& check_lines() const { return check_lines_; }
  [[nodiscard]] bool check_refused() const { return check_refused_; }

  [[nodiscard]] const std::string& symbol() const { return symbol_; }
  [[nodiscard]] const std::string& side() const { return side_; }
  [[nodiscard]] Field field() const { return field_; }
  [[nodiscard]] Stage stage() const { return stage_; }
  [[nodiscard]] const std::string& quantity_text() const { return quantity_; }
  [[nodiscard]] const std::string& limit_text() const { return limit_; }
  [[nodiscard]] const std::string& stop_text() const { return stop_; }
  [[nodiscard]] const std::string& order_type() const;
  [[nodiscard]] const std::string& time_in_force() const;
  [[nodiscard]] bool uses_limit() const;
  [[nodiscard]] bool uses_stop() const;
  [[nodiscard]] const std::string& problem() const { return problem_; }

 private:
  void cycle(int step);
  std::string* text_field();

  std::string symbol_;
  std::string side_;
  std::string quantity_ = "1";
  std::string limit_;
  std::string stop_;
  std::size_t type_ = 1;  // LIMIT
  std::size_t tif_ = 0;   // DAY
  Field field_ = Field::Quantity;
  Stage stage_ = Stage::Editing;
  std::string problem_;
  std::optional<std::vector<std::string>> check_lines_;
  bool check_refused_ = false;
};

// A positive finite number written plainly ("12", "0.5", "187.25"); none otherwise.
std::optional<double> parse_positive_number(const std::string& text);

}  // namespace tollvane::cli::tui
