#pragma once
// The history dump's JSON form of an order, as a value (the public interface hands out its
// text only: see order_json_text in tollvane/types.hpp).

#include <nlohmann/json.hpp>

#include "tollvane/types.hpp"

namespace tollvane {

// Exactly 24 keys in declaration order, absent and non-finite values as null; instruments
// and the three time stamps are never written.
nlohmann::ordered_json order_to_json(const Order& order);

}  // namespace tollvane
