/*
 * Cuts, compares and checks pieces of header lines; trim and split_header_line return views into
 * the caller's text, which must outlive them.
 */
#include "net/header_text.hpp"

#include <strings.h>

namespace tollvane::net {

std::string_view trim(std::string_view text, std::string_view space) {
  auto begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_safe_header_text(std::string_view text) {
  // The length 3 is needed: without it the view would end at the NUL and search for CR and LF
  // only.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::pair<std::string_view, std::string_view>> split_header_line(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Later colons stay in the value: "Host: a:80" gives "Host" and "a:80".
  return std::pair{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

}  // namespace tollvane::net
