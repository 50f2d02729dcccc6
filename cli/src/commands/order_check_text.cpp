/*
 * Builds the text lines for an order check: the verdict picks the headline, figures follow only an
 * acceptance, and the reason appears only in the other two cases.
 */
#include "commands/order_check_text.hpp"

#include <fmt/format.h>

#include "tollvane/peer_field.hpp"

namespace tollvane::cli {

std::vector<std::string> order_check_lines(const OrderCheck& check) {
  std::vector<std::string> lines;
  switch (check.verdict) {
    case OrderCheck::Verdict::Accepted:
      lines.emplace_back("Broker check:  accepted");
      // An accepted check without figures gives just the headline.
      for (const auto& [label, value] : check.figures)
        lines.push_back(fmt::format("  {}: {}", text::peer_field(label), text::peer_field(value)));
      break;
    case OrderCheck::Verdict::Refused:
      lines.push_back(fmt::format("Broker check:  REFUSED: {}", text::peer_field(check.reason)));
      break;
    case OrderCheck::Verdict::Unavailable:
      lines.push_back(fmt::format("Broker check:  check unavailable ({})", text::peer_field(check.reason)));
      break;
  }
  return lines;
}

}  // namespace tollvane::cli
