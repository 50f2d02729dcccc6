#include "json/writer.hpp"

namespace tollvane::json {

std::string write_compact(const nlohmann::json& value) {
  // indent -1: compact; ensure_ascii false: UTF-8 stays as it is; replace: a string that
  // is not valid UTF-8 would otherwise make dump() throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tollvane::json
