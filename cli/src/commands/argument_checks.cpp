/*
 * Turns the text of command-line arguments into checked values, or into one error string that
 * names the argument and the rule it broke. The command-level checks run their steps in order and
 * return at the first failure, so a user sees one error at a time. They are built from small
 * parsers: parse_amount narrows parse_positive_number, and prices and waits go through these too.
 * Nothing is kept between calls. check_market_arguments writes its parsed numbers back into the
 * caller's arguments, while the order, cancel and close checks return a new struct.
 */
#include "commands/argument_checks.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "tollvane/peer_field.hpp"

namespace tollvane::cli {
namespace {

// The longest acknowledgement wait that can be asked for.
constexpr double kMaxWaitSeconds = 3600.0;

std::expected<std::chrono::milliseconds, std::string> check_wait(const std::optional<std::string>& text) {
  if (!text) return kDefaultAckWait;
  auto seconds = parse_positive_number("--wait", *text);
  if (!seconds) return std::unexpected(seconds.error());
  // The text is quoted here without shown(): it has passed is_decimal_text, so it holds nothing
  // but digits, '.', 'e', 'E', '+' and '-'.
  if (*seconds > kMaxWaitSeconds)
    return std::unexpected(
        fmt::format("invalid value for --wait: '{}' (at most {} seconds)", *text, kMaxWaitSeconds));
  // Rounds up, so a positive wait never turns into zero: 0.0001 s is 0.1 ms and becomes 1 ms. The
  // cap above keeps the result at 3,600,000 or less, so the cast cannot overflow.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(*seconds * 1000.0)));
}

// The outer expected fails for bad text; the inner optional is empty when the option was not
// given. Callers therefore test `!limit` for an error and `*limit` for presence.
std::expected<std::optional<double>, std::string> optional_price(std::string_view name,
                                                                 const std::optional<std::string>& text) {
  if (!text) return std::optional<double>{};
  auto value = parse_amount(name, *text);
  if (!value) return std::unexpected(value.error());
  return std::optional<double>{*value};
}

// The text shown for a value in an error: control characters (C1 too) and bytes that are
// not UTF-8 escaped, so the message cannot move the cursor or clear a terminal.
std::string shown(std::string_view text) {
  return text::escape_line(text);
}

// Only what a decimal number is written with: a hexadecimal "0x10", "nan", "inf" or a
// number with blanks around it is refused before it is read.
bool is_decimal_text(std::string_view text) {
  // The first character must be a digit or '.', which refuses signed text such as "-5" and "+5".
  // The character set alone still lets "1-2" through, so the caller must also check that the whole
  // text was read as one number.
  return !text.empty() &&
         (std::isdigit(static_cast<unsigned char>(text.front())) != 0 || text.front() == '.') &&
         text.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
}

// C0 controls, DEL, and the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F, which a
// terminal may take for ESC sequences such as CSI).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative,
    // below 0x20, and refuse every non-ASCII letter.
    auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x20 || u == 0x7f) return true;
    // U+0085 comes as C2 85 and is refused; the no-break space, C2 A0, passes. A C2 that ends the
    // text is no control character and is left to the UTF-8 test in check_symbol.
    if (u == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

}  // namespace

std::expected<double, std::string> parse_positive_number(std::string_view name, std::string_view text) {
  auto refuse = [&] {
    return std::unexpected(
        fmt::format("invalid value for {}: '{}' (must be a positive finite number)", name, shown(text)));
  };
  if (!is_decimal_text(text)) return refuse();
  double value = 0.0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars reports success even when it stops early, so the end pointer must reach the end of
  // the text: "1-2" reads as 1 and stops at '-'. A number beyond the double range, such as
  // "1e999", sets the error instead.
  if (error != std::errc{} || end != text.data() + text.size()) return refuse();
  // Negative text was refused earlier for its sign, so the lower bound is here for zero: "0" and
  // "0.0" read well but are not positive.
  if (!std::isfinite(value) || value <= 0.0) return refuse();
  return value;
}

std::expected<double, std::string> parse_amount(std::string_view name, std::string_view text) {
  auto value = parse_positive_number(name, text);
  if (!value) return value;
  // Both ends belong to the range: "1e9" passes and "1000000001" does not. The formats in the
  // message write the bounds as plain decimals, 0.00000001 and 1000000000.
  if (*value < kSmallestAmount || *value > kLargestAmount)
    return std::unexpected(fmt::format("invalid value for {}: '{}' (must be from {:.8f} to {:.0f})", name,
                                       shown(text), kSmallestAmount, kLargestAmount));
  return value;
}

std::expected<std::int64_t, std::string> parse_whole_number(std::string_view name, std::string_view text,
                                                            std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  // Tested apart from the parse because from_chars accepts a leading '-'. Signs are thus refused
  // whatever `low` is, while leading zeros are fine: "007" reads as 7. A number too big for 64
  // bits fails through `error`.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits || error != std::errc{} || end != text.data() + text.size() || value < low || value > high)
    return std::unexpected(fmt::format("invalid value for {}: '{}' (must be a whole number from {} to {})",
                                       name, shown(text), low, high));
  return value;
}

std::expected<std::string, std::string> check_symbol(std::string_view name, std::string_view text) {
  if (text.empty()) return std::unexpected(fmt::format("invalid value for {}: must not be empty", name));
  // Must come before the comparison below: escaping changes control characters too, so in the
  // other order a tab would be reported as text that is not UTF-8.
  if (has_control_character(text))
    return std::unexpected(
        fmt::format("invalid value for {}: '{}' (must not hold control characters)", name, shown(text)));
  // With the control characters refused, whatever the escaping still changes is not UTF-8.
  if (shown(text) != text)
    return std::unexpected(fmt::format("invalid value for {}: '{}' (must be UTF-8 text)", name, shown(text)));
  return std::string(text);
}

std::expected<void, std::string> check_market_arguments(Command command, CommandArgs& args) {
  // Drops the string check_symbol returns, since the caller's arguments already hold the same
  // text; only success or the error is passed on.
  auto symbol = [](std::string_view name, std::string_view text) -> std::expected<void, std::string> {
    if (auto checked = check_symbol(name, text); !checked) return std::unexpected(checked.error());
    return {};
  };
  switch (command) {
    case Command::Search:
      return symbol("QUERY", args.text);
    case Command::Instrument:
      return symbol("SYMBOL", args.text);
    case Command::Quotes: {
      for (const std::string& s : args.symbols) {
        if (auto checked = symbol("SYMBOL", s); !checked) return checked;
      }
      // args.count is written only when --count was given; otherwise it keeps the value the caller
      // set.
      if (args.count_text) {
        auto count = parse_whole_number("--count", *args.count_text, 1, kMaxQuoteCount);
        if (!count) return std::unexpected(count.error());
        args.count = *count;
      }
      // Runs after --count has been stored, so when --seconds is refused, args.count may already
      // hold its new value.
      if (args.seconds_text) {
        auto seconds = parse_positive_number("--seconds", *args.seconds_text);
        if (!seconds) return std::unexpected(seconds.error());
        if (*seconds > kMaxQuoteSeconds)
          return std::unexpected(fmt::format("invalid value for --seconds: '{}' (at most {} seconds)",
                                             shown(*args.seconds_text), kMaxQuoteSeconds));
        args.seconds = *seconds;
      }
      return {};
    }
    case Command::Locate:
      // Only a request carries a symbol and a share count; accept and decline name an existing
      // locate by its id. For any other action there is nothing to check.
      if (args.locate_action == "request") {
        if (auto checked = symbol("SYMBOL", args.locate_symbol); !checked) return checked;
        auto shares = parse_whole_number("QUANTITY", args.locate_quantity_text, 1, kMaxLocateShares);
        if (!shares) return std::unexpected(shares.error());
        args.locate_quantity = *shares;
        return {};
      }
      if (args.locate_action == "accept" || args.locate_action == "decline")
        return symbol("ID", args.locate_id);
      return {};
    default:
      return {};
  }
}

std::expected<void, std::string> check_ib_order_id(std::string_view name, std::string_view text) {
  // An order entered in TWS is named by its permId: "TWS:" and digits.
  constexpr std::string_view kTwsPrefix = "TWS:";
  // "TWS:" with nothing behind it fails the size test and falls through to the number test, which
  // refuses it at the 'T'. The prefix must be in capitals, and the digits after it have no range
  // limit here.
  if (text.starts_with(kTwsPrefix) && text.size() > kTwsPrefix.size() &&
      text.find_first_not_of("0123456789", kTwsPrefix.size()) == std::string_view::npos)
    return {};
  std::int32_t id = 0;
  // `digits` drops either sign, to test that the rest is digits alone. `signed_text` drops only
  // '+', because from_chars reads '-' but not '+'. For "+-5", `digits` is "-5" and the text is
  // refused, although from_chars alone would read -5.
  const std::string_view digits = text.starts_with('-') || text.starts_with('+') ? text.substr(1) : text;
  const bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  const std::string_view signed_text = text.starts_with('+') ? text.substr(1) : text;
  // The 32-bit type of `id` sets the range: "2147483648" is one too many and comes back as an
  // error.
  auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), id);
  if (!decimal || error != std::errc{} || end != signed_text.data() + signed_text.size())
    return std::unexpected(fmt::format(
        "invalid value for {}: '{}' (an Interactive Brokers order id is a whole number from {} to {}, or "
        "TWS: and the permId of an order entered in TWS)",
        name, shown(text), std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max()));
  return {};
}

std::expected<CheckedOrder, std::string> check_order_arguments(const std::string& side,
                                                               const OrderArguments& args) {
  auto symbol = check_symbol("SYMBOL", args.symbol);
  if (!symbol) return std::unexpected(symbol.error());
  auto quantity = parse_amount("QTY", args.quantity);
  if (!quantity) return std::unexpected(quantity.error());
  auto limit = optional_price("--limit", args.limit);
  if (!limit) return std::unexpected(limit.error());
  auto stop = optional_price("--stop", args.stop);
  if (!stop) return std::unexpected(stop.error());
  std::string tif = "DAY";
  if (args.tif) {
    tif = *args.tif;
    // Any case is accepted, so "gtc" becomes "GTC"; the error below still quotes the text as
    // typed.
    std::transform(tif.begin(), tif.end(), tif.begin(), [](unsigned char c) { return std::toupper(c); });
    if (tif != "DAY" && tif != "GTC" && tif != "IOC" && tif != "FOK")
      return std::unexpected(
          fmt::format("invalid value for --tif: '{}' (must be DAY, GTC, IOC or FOK)", shown(*args.tif)));
  }
  // IOC and FOK orders act at once, while a stop waits for its price. `tif` is in capitals by now,
  // so "ioc" is caught as well.
  if (*stop && (tif == "IOC" || tif == "FOK"))
    return std::unexpected(fmt::format("--stop cannot be combined with --tif {}", tif));
  auto wait = check_wait(args.wait);
  if (!wait) return std::unexpected(wait.error());
  // Symbols are matched exactly, in capitals, as the brokers list them.
  std::string upper = *symbol;
  // Works byte by byte; in the default "C" locale only a to z change, so the bytes of longer UTF-8
  // characters stay intact.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return CheckedOrder{
      .ticket = build_ticket(side, upper, *quantity, *limit, *stop, tif),
      .typed = OrderAmounts{.quantity = args.quantity, .limit = args.limit, .stop = args.stop},
      .dry_run = args.dry_run,
      .yes = args.yes,
      .wait = *wait};
}

std::expected<CheckedCancel, std::string> check_cancel_arguments(const CancelArguments& args) {
  CheckedCancel out;
  out.all = args.all;
  out.dry_run = args.dry_run;
  out.yes = args.yes;
  // These three tests leave two valid shapes: one or more ids without --symbol, or --all with an
  // optional --symbol.
  if (args.all && !args.order_ids.empty())
    return std::unexpected("give either ORDER_ID... or --all, not both");
  if (!args.all && args.order_ids.empty()) return std::unexpected("give ORDER_ID... or --all");
  if (args.symbol && !args.all) return std::unexpected("--symbol only goes with --all");
  for (const std::string& id : args.order_ids) {
    // Ids get only the text check, as their form depends on the broker; check_ib_order_id is a
    // separate step. Order and duplicates are kept.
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
  // After these two tests a symbol is present exactly when --all is absent.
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
  // With neither --qty nor --half, out.size keeps the default that CloseSize gives itself.
  if (args.quantity) {
    auto quantity = parse_amount("--qty", *args.quantity);
    if (!quantity) return std::unexpected(quantity.error());
    out.size = CloseSize{.kind = CloseSize::Kind::Quantity, .quantity = *quantity};
    out.quantity_text = *args.quantity;
  } else if (args.half) {
    // The position's size is not known here, so only the kind counts and the quantity is a filler.
    out.size = CloseSize{.kind = CloseSize::Kind::Half, .quantity = 0.0};
  }
  // With --all this yields an empty limit, since the combination was refused above.
  auto limit = optional_price("--limit", args.limit);
  if (!limit) return std::unexpected(limit.error());
  out.limit = *limit;
  out.limit_text = args.limit;
  auto wait = check_wait(args.wait);
  if (!wait) return std::unexpected(wait.error());
  out.wait = *wait;
  return out;
}

}  // namespace tollvane::cli
