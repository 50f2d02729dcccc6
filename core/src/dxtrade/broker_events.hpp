#pragma once
// The broker-neutral events a push message stands for.

#include <vector>

#include "dxtrade/messages.hpp"
#include "tollvane/events.hpp"

namespace tollvane::dxtrade {

// The events a message stands for, in the order they are to be applied (none for
// Unhandled, which writes a debug line instead).
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message);

}  // namespace tollvane::dxtrade
