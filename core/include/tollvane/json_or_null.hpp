#pragma once
// Optional record fields as JSON values, for any nlohmann-style JSON type (the core and the
// front end both write ordered JSON; this header leaves the choice of type to them).

#include <cmath>
#include <optional>

namespace tollvane {

// The value, or null when absent.
template <typename Json, typename T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The number, or null when absent or not finite: JSON has no NaN or infinity.
template <typename Json>
Json finite_or_null(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

}  // namespace tollvane
