#pragma once
// Reading the header block of an HTTP response as libcurl hands it over, one line at a
// time. A redirect chain (and an interim 1xx answer) delivers one block per hop, each
// starting with its status line; only the last block is the answer's.

#include <string_view>

#include "net/http.hpp"

namespace tollvane::net {

struct ResponseHeaderBlock {
  long status = 0;         // of the block being received; 0 until a status line names one
  HeaderList headers;      // its "name: value" lines, trimmed, in received order
  bool complete = false;   // its empty line has arrived
  bool redirects = false;  // complete, with a redirect status and a Location header
};

// Takes one received line (with or without its CR LF) into `block`: a status line starts
// a new block, an empty line completes it, a line without a colon is skipped.
void read_response_header_line(ResponseHeaderBlock& block, std::string_view line);

}  // namespace tollvane::net
