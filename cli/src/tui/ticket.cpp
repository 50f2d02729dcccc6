/*
 * Runs the order form as a two-stage state machine. While editing, press changes the raw field
 * texts and list indexes; Enter has order() parse them and moves to the review only if that
 * succeeds. In the review the fields are frozen, set_check stores the broker's answer, and a
 * further Enter yields Send once it is there. Since order() rebuilds the intent from the same
 * fields each time, the order shown, checked and sent agree.
 */
#include "tui/ticket.hpp"

#include <array>
#include <cmath>
#include <cstdlib>

#include <curses.h>
#include <fmt/format.h>

namespace tollvane::cli::tui {
namespace {

const std::array<std::string, 4> kTypes = {"MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT"};
const std::array<std::string, 4> kTimesInForce = {"DAY", "GTC", "IOC", "FOK"};

}  // namespace

// strtod alone would also take signs, exponents, hex and "inf", so only digits and one point are
// let through first. A lone "." passes that loop but converts nothing, so end stays at the start
// and it is rejected; "0" fails the value test.
std::optional<double> parse_positive_number(const std::string& text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  bool point = false;
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

Ticket::Ticket(std::string symbol, std::string side, std::optional<double> price)
    : symbol_(std::move(symbol)), side_(std::move(side)) {
  // Without a price the limit stays empty, and as the form starts as LIMIT, order() refuses it
  // until a price is typed or the type changed.
  if (price) limit_ = fmt::format("{}", round_price(*price));
}

const std::string& Ticket::order_type() const {
  return kTypes[type_];
}
const std::string& Ticket::time_in_force() const {
  return kTimesInForce[tif_];
}
bool Ticket::uses_limit() const {
  return order_type() == "LIMIT" || order_type() == "STOP_LIMIT";
}
bool Ticket::uses_stop() const {
  return order_type() == "STOP_MARKET" || order_type() == "STOP_LIMIT";
}

void Ticket::set_check(const OrderIntent& checked, std::vector<std::string> lines, bool refused) {
  if (stage_ != Stage::Review) return;
  auto shown = order();
  // The user may have gone back, changed the form and reviewed again while a check was under way;
  // comparing whole orders keeps that late answer from unlocking Send for a different order.
  if (!shown || *shown != checked) return;
  check_lines_ = std::move(lines);
  check_refused_ = refused;
}

// Null on the two list fields, Type and TimeInForce, so callers must test it before editing.
std::string* Ticket::text_field() {
  if (field_ == Field::Quantity) return &quantity_;
  if (field_ == Field::Limit) return &limit_;
  if (field_ == Field::Stop) return &stop_;
  return nullptr;
}

void Ticket::cycle(int step) {
  // Adding the size first makes a step of -1 wrap: from index 0, unsigned arithmetic gives 0 + 4 -
  // 1 = 3, which is STOP_LIMIT. On a text field cycle does nothing.
  if (field_ == Field::Type) type_ = (type_ + kTypes.size() + static_cast<std::size_t>(step)) % kTypes.size();
  if (field_ == Field::TimeInForce) {
    tif_ = (tif_ + kTimesInForce.size() + static_cast<std::size_t>(step)) % kTimesInForce.size();
  }
}

Ticket::Outcome Ticket::press(const KeyChord& key) {
  if (!key.function_key && key.code == 27 && !key.alt) {
    if (stage_ == Stage::Review) {
      stage_ = Stage::Editing;
      // Forgets the answer, so the next review has to wait for its own check.
      check_lines_.reset();
      problem_.clear();
      return Outcome::Stay;
    }
    return Outcome::Leave;
  }
  const bool enter = key.function_key ? key.code == KEY_ENTER : (key.code == '\n' || key.code == '\r');
  if (stage_ == Stage::Review) {
    if (!enter) return Outcome::Stay;
    if (!check_lines_) {  // nothing is sent before the broker's check has answered
      problem_ = "waiting for the broker's check";
      return Outcome::Stay;
    }
    // A refused check does not stop the sending here; check_refused() lets the caller see it.
    return Outcome::Send;
  }
  if (enter) {
    auto checked = order();
    problem_ = checked ? "" : checked.error();
    if (!checked) return Outcome::Stay;
    stage_ = Stage::Review;
    check_lines_.reset();
    check_refused_ = false;
    return Outcome::Review;
  }
  // Must equal the number of Field enumerators, as the cast below relies on it. Moving up from
  // Quantity gives (0 - 1 + 5) % 5 = 4, TimeInForce.
  constexpr int kFields = 5;
  auto move_field = [&](int step) {
    int next = (static_cast<int>(field_) + step + kFields) % kFields;
    field_ = static_cast<Field>(next);
  };
  if (key.function_key) {
    switch (key.code) {
      case KEY_DOWN:
        move_field(1);
        break;
      case KEY_UP:
      case KEY_BTAB:
        move_field(-1);
        break;
      case KEY_LEFT:
        cycle(-1);
        break;
      case KEY_RIGHT:
        cycle(1);
        break;
      case KEY_BACKSPACE:
        if (auto* text = text_field(); text && !text->empty()) text->pop_back();
        break;
      default:
        break;
    }
    return Outcome::Stay;
  }
  if (key.code == '\t') {
    move_field(1);
  } else if (key.code == 127 || key.code == 8) {
    if (auto* text = text_field(); text && !text->empty()) text->pop_back();
  } else if (key.code == ' ') {
    cycle(1);
  } else if ((key.code >= '0' && key.code <= '9') || key.code == '.') {
    // The cap of 16 characters stays under the parser's limit of 32. A second point can be typed;
    // it is order() that rejects it on Enter.
    if (auto* text = text_field(); text && text->size() < 16) *text += static_cast<char>(key.code);
  }
  problem_.clear();
  return Outcome::Stay;
}

std::expected<OrderIntent, std::string> Ticket::order() const {
  OrderIntent intent;
  intent.symbol = symbol_;
  intent.side = side_;
  auto amount = parse_positive_number(quantity_);
  if (!amount) return std::unexpected("quantity must be a positive number");
  intent.quantity = *amount;
  intent.order_type = order_type();
  intent.time_in_force = time_in_force();
  // Text left in a price field that the chosen type does not use is ignored, not checked, so
  // switching to MARKET works even with a malformed limit.
  if (uses_limit()) {
    auto price = parse_positive_number(limit_);
    if (!price) return std::unexpected("limit price must be a positive number");
    intent.limit_price = *price;
  }
  if (uses_stop()) {
    auto price = parse_positive_number(stop_);
    if (!price) return std::unexpected("stop price must be a positive number");
    intent.stop_price = *price;
  }
  return intent;
}

}  // namespace tollvane::cli::tui
