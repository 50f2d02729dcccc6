#pragma once
// Reading the DXtrade symbol-search reply.

#include <string_view>
#include <vector>

#include "tollvane/error.hpp"
#include "tollvane/types.hpp"

namespace tollvane::dxtrade {

// The reply of "/api/suggest/multiasset": an object whose "root" member holds the
// suggestion record ({"suggests": [...]}), or an array holding just that record. No
// "root", an empty array or no "suggests" give no suggestions. Each suggestion becomes a
// SymbolSuggest: "name" the symbol, "description", "type", "exchange", "tickSize" as they
// are, and "id" (any JSON value) as text. Decoding errors are the Json variant with the
// reader's text (a repeated "root" is a duplicate field).
Result<std::vector<SymbolSuggest>> decode_suggest_reply(std::string_view text);

}  // namespace tollvane::dxtrade
