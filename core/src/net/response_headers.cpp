/*
 * Folds header lines into one block that is wiped at each status line, so after a redirect chain
 * it describes just the last hop.
 */
#include "net/response_headers.hpp"

#include <cstdlib>
#include <string>

#include "net/header_text.hpp"

namespace tollvane::net {
namespace {

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void read_response_header_line(ResponseHeaderBlock& block, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    block = ResponseHeaderBlock{};
    auto space = line.find(' ');
    // For "HTTP/1.1 302 Found" the three characters after the first space give 302; with no space
    // the status stays 0.
    if (space != std::string_view::npos)
      block.status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    return;
  }
  if (trim(line).empty()) {
    block.complete = true;
    block.redirects = is_redirect_status(block.status) && find_header(block.headers, "Location") != nullptr;
    return;
  }
  if (auto header = split_header_line(line)) block.headers.emplace_back(header->first, header->second);
}

}  // namespace tollvane::net
