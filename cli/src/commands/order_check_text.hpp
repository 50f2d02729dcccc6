#pragma once
// How the broker's own check of an order (DXtrade's pre-check, IB's what-if) reads: the
// lines the command line's preview prints and the live screen's ticket shows, alike.

#include <string>
#include <vector>

#include "tollvane/broker.hpp"

namespace tollvane::cli {

// "Broker check:  accepted" and a "  label: value" line per figure, "Broker check:  REFUSED:
// <reason>" or "Broker check:  check unavailable (<reason>)"; the broker's words escaped.
std::vector<std::string> order_check_lines(const OrderCheck& check);

}  // namespace tollvane::cli
