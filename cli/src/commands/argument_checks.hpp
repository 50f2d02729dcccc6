#pragma once
// The checks of the trading subcommands' arguments, made before any connection. A failed
// check is a usage error: its text names the argument and the rule.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"
#include "commands/order_building.hpp"
#include "tollvane/broker.hpp"

namespace tollvane::cli {

inline constexpr std::chrono::milliseconds kDefaultAckWait{10'000};

// A positive finite decimal number written plainly ("12", "0.5", "1e3"); the error names `name`.
std::expected<double, std::string> parse_positive_number(std::string_view name, std::string_view text);
// Non-empty and free of control characters.
std::expected<std::string, std::string> check_symbol(std::string_view name, std::string_view text);

struct CheckedOrder {
  OrderTicket ticket;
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
  bool yes = false;
  std::chrono::milliseconds wait = kDefaultAckWait;
};
std::expected<CheckedCancel, std::string> check_cancel_arguments(const CancelArguments& args);

struct CheckedClose {
  std::optional<std::string> symbol;  // absent with `all`
  bool all = false;
  CloseSize size;
  std::optional<double> limit;
  bool dry_run = false;
  bool yes = false;
  std::chrono::milliseconds wait = kDefaultAckWait;
};
std::expected<CheckedClose, std::string> check_close_arguments(const CloseArguments& args);

}  // namespace tollvane::cli
