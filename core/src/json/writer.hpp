#pragma once
// The one JSON writer for everything the client sends to the DXtrade platform, in REST
// bodies and in WebSocket messages. Taking `nlohmann::json` (objects in a std::map) and
// not `ordered_json` is what puts object members in ascending byte order of their keys.

#include <string>

#include <nlohmann/json.hpp>

namespace tollvane::json {

// Compact text: no spaces or line breaks; object members in ascending byte order;
// integers without a decimal point; floating-point numbers in the shortest form that
// reads back to the same value, a whole number keeping ".0" (12.0, -0.0); NaN and the
// infinities as null. Strings are written as UTF-8; an invalid byte sequence becomes
// U+FFFD instead of failing. Never throws.
std::string write_compact(const nlohmann::json& value);

}  // namespace tollvane::json
