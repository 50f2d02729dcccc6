#pragma once
// The checks of the subcommands' arguments, made before any connection. A failed check is
// a usage error: its text names the argument and the rule. Every number is written in
// decimal digits (no hexadecimal, no "nan" or "inf"), finite and within the range its
// argument allows; every symbol or id is UTF-8 text without control characters.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"
#include "commands/instrument_rules.hpp"
#include "commands/order_building.hpp"
#include "tollvane/broker.hpp"

namespace tollvane::cli {

inline constexpr std::chrono::milliseconds kDefaultAckWait{10'000};

// The range of a quantity or a price: a value outside it is a typing mistake (a number a
// broker would round to nothing, or print with hundreds of digits).
inline constexpr double kSmallestAmount = 1e-8;
inline constexpr double kLargestAmount = 1e9;
// The longest quote stream --seconds asks for, and the most quotes --count asks for.
inline constexpr double kMaxQuoteSeconds = 7 * 24 * 3600.0;
inline constexpr std::int64_t kMaxQuoteCount = 1'000'000;
// The most shares one short locate asks for.
inline constexpr std::int64_t kMaxLocateShares = 1'000'000'000;

// A positive finite decimal number written plainly ("12", "0.5", "1e3"); the error names `name`.
std::expected<double, std::string> parse_positive_number(std::string_view name, std::string_view text);
// parse_positive_number within kSmallestAmount..kLargestAmount: a quantity or a price.
std::expected<double, std::string> parse_amount(std::string_view name, std::string_view text);
// A whole number in decimal digits from `low` to `high`.
std::expected<std::int64_t, std::string> parse_whole_number(std::string_view name, std::string_view text,
                                                            std::int64_t low, std::int64_t high);
// Non-empty UTF-8 text free of control characters (C0, DEL and C1).
std::expected<std::string, std::string> check_symbol(std::string_view name, std::string_view text);

// search, instrument, quotes and locate: the symbols, ids and numbers checked; fills in the
// numbers' values (count, seconds, locate_quantity). Other commands pass.
std::expected<void, std::string> check_market_arguments(Command command, CommandArgs& args);

// An order id Interactive Brokers can know: a whole number in the signed 32-bit range.
std::expected<void, std::string> check_ib_order_id(std::string_view name, std::string_view text);

struct CheckedOrder {
  OrderTicket ticket;
  OrderAmounts typed;  // the quantity and prices as typed, for the instrument's checks
  bool dry_run = false;
  bool yes = false;
  std::chrono::milliseconds wait = kDefaultAckWait;
};
std::expected<CheckedOrder, std::string> check_order_arguments(const std::string& side,
                                                               const OrderArguments& args);

struct CheckedCancel {
  std::vector<std::string> order_ids;  // empty with `all`
  bool all = false;
  std::optional<std::string> symbol;
  bool dry_run = false;
  bool yes = false;
  std::chrono::milliseconds wait = kDefaultAckWait;
};
std::expected<CheckedCancel, std::string> check_cancel_arguments(const CancelArguments& args);

struct CheckedClose {
  std::optional<std::string> symbol;  // absent with `all`
  bool all = false;
  CloseSize size;
  std::optional<double> limit;
  std::optional<std::string> quantity_text;  // --qty and --limit as typed
  std::optional<std::string> limit_text;
  bool dry_run = false;
  bool yes = false;
  std::chrono::milliseconds wait = kDefaultAckWait;
};
std::expected<CheckedClose, std::string> check_close_arguments(const CloseArguments& args);

}  // namespace tollvane::cli
