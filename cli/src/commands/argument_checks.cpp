#include "commands/argument_checks.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace tollvane::cli {
namespace {

// The longest acknowledgement wait that can be asked for.
constexpr double kMaxWaitSeconds = 3600.0;

std::expected<std::chrono::milliseconds, std::string> check_wait(const std::optional<std::string>& text) {
  if (!text) return kDefaultAckWait;
  auto seconds = parse_positive_number("--wait", *text);
  if (!seconds) return std::unexpected(seconds.error());
  if (*seconds > kMaxWaitSeconds)
    return std::unexpected(
        fmt::format("invalid value for --wait: '{}' (at most {} seconds)", *text, kMaxWaitSeconds));
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(*seconds * 1000.0)));
}

std::expected<std::optional<double>, std::string> optional_price(std::string_view name,
                                                                 const std::optional<std::string>& text) {
  if (!text) return std::optional<double>{};
  auto value = parse_positive_number(name, *text);
  if (!value) return std::unexpected(value.error());
  return std::optional<double>{*value};
}

// The text shown for a value in an error: control characters escaped, so the message
// cannot move the cursor or clear a terminal.
std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::expected<double, std::string> parse_positive_number(std::string_view name, std::string_view text) {
  auto refuse = [&] {
    return std::unexpected(
        fmt::format("invalid value for {}: '{}' (must be a positive finite number)", name, shown(text)));
  };
  if (text.empty()) return refuse();
  double value = 0.0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc{} || end != text.data() + text.size()) return refuse();
  if (!std::isfinite(value) || value <= 0.0) return refuse();
  return value;
}

std::expected<std::string, std::string> check_symbol(std::string_view name, std::string_view text) {
  if (text.empty()) return std::unexpected(fmt::format("invalid value for {}: must not be empty", name));
  bool control = std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (control)
    return std::unexpected(
        fmt::format("invalid value for {}: '{}' (must not hold control characters)", name, shown(text)));
  return std::string(text);
}

std::expected<CheckedOrder, std::string> check_order_arguments(const std::string& side,
                                                               const OrderArguments& args) {
  auto symbol = check_symbol("SYMBOL", args.symbol);
  if (!symbol) return std::unexpected(symbol.error());
  auto quantity = parse_positive_number("QTY", args.quantity);
  if (!quantity) return std::unexpected(quantity.error());
  auto limit = optional_price("--limit", args.limit);
  if (!limit) return std::unexpected(limit.error());
  auto stop = optional_price("--stop", args.stop);
  if (!stop) return std::unexpected(stop.error());
  std::string tif = "DAY";
  if (args.tif) {
    tif = *args.tif;
    std::transform(tif.begin(), tif.end(), tif.begin(), [](unsigned char c) { return std::toupper(c); });
    if (tif != "DAY" && tif != "GTC" && tif != "IOC" && tif != "FOK")
      return std::unexpected(
          fmt::format("invalid value for --tif: '{}' (must be DAY, GTC, IOC or FOK)", shown(*args.tif)));
  }
  if (*stop && (tif == "IOC" || tif == "FOK"))
    return std::unexpected(fmt::format("--stop cannot be combined with --tif {}", tif));
  auto wait = check_wait(args.wait);
  if (!wait) return std::unexpected(wait.error());
  return CheckedOrder{.ticket = build_ticket(side, *symbol, *quantity, *limit, *stop, tif),
                      .dry_run = args.dry_run,
                      .yes = args.yes,
                      .wait = *wait};
}

std::expected<CheckedCancel, std::string> check_cancel_arguments(const CancelArguments& args) {
  CheckedCancel out;
  out.all = args.all;
  out.yes = args.yes;
  if (args.all && !args.order_ids.empty())
    return std::unexpected("give either ORDER_ID... or --all, not both");
  if (!args.all && args.order_ids.empty()) return std::unexpected("give ORDER_ID... or --all");
  if (args.symbol && !args.all) return std::unexpected("--symbol only goes with --all");
  for (const std::string& id : args.order_ids) {
    auto checked = check_symbol("ORDER_ID", id);
    if (!checked) return std::unexpected(checked.error());
    out.order_ids.push_back(*checked);
  }
  if (args.symbol) {
    auto symbol = check_symbol("--symbol", *args.symbol);
    if (!symbol) return std::unexpected(symbol.error());
    out.symbol = *symbol;
  }
  auto wait = check_wait(args.wait);
  if (!wait) return std::unexpected(wait.error());
  out.wait = *wait;
  return out;
}

std::expected<CheckedClose, std::string> check_close_arguments(const CloseArguments& args) {
  CheckedClose out;
  out.all = args.all;
  out.dry_run = args.dry_run;
  out.yes = args.yes;
  if (args.all && args.symbol) return std::unexpected("give either SYMBOL or --all, not both");
  if (!args.all && !args.symbol) return std::unexpected("give SYMBOL or --all");
  if (args.half && args.quantity) return std::unexpected("--half and --qty exclude each other");
  if (args.all && (args.half || args.quantity || args.limit))
    return std::unexpected(
        "--all closes whole positions at market: --qty, --half and --limit do not go with it");
  if (args.symbol) {
    auto symbol = check_symbol("SYMBOL", *args.symbol);
    if (!symbol) return std::unexpected(symbol.error());
    out.symbol = *symbol;
  }
  if (args.quantity) {
    auto quantity = parse_positive_number("--qty", *args.quantity);
    if (!quantity) return std::unexpected(quantity.error());
    out.size = CloseSize{.kind = CloseSize::Kind::Quantity, .quantity = *quantity};
  } else if (args.half) {
    out.size = CloseSize{.kind = CloseSize::Kind::Half, .quantity = 0.0};
  }
  auto limit = optional_price("--limit", args.limit);
  if (!limit) return std::unexpected(limit.error());
  out.limit = *limit;
  auto wait = check_wait(args.wait);
  if (!wait) return std::unexpected(wait.error());
  out.wait = *wait;
  return out;
}

}  // namespace tollvane::cli
