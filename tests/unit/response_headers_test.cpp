/*
 * Feeds header lines one at a time through read_response_header_line into a single
 * ResponseHeaderBlock and compares the result with a table of cases. The block carries the state
 * from line to line, so the order of the lines in a case decides the outcome. A fresh block per
 * case keeps one case from leaking into the next.
 */
#include "net/response_headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollvane::net {
namespace {

// The header lines of one or more hops, as libcurl hands them over one call per line, and
// what the client keeps of them: only the last hop's block.
TEST(ResponseHeaders, KeepsTheLastHopsBlockAndSeesRedirects) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    long status;
    // True once the blank line ending the block has been read. In the 302-then-200 case the first
    // block ends, but the new status line resets this, and without a second blank line it stays
    // false.
    bool complete;
    // Needs both a redirect status and a Location header, whose name matches in either case: 302
    // with "location" is true, 201 with "Location" is false.
    bool redirects;
    HeaderList headers;
  };
  const std::vector<Case> cases = {
      {"a redirect names its Location",
       {"HTTP/1.1 302 Found\r\n", "location: /next\r\n", "\r\n"},
       302,
       true,
       true,
       {{"location", "/next"}}},
      {"a redirect status without Location is the answer",
       {"HTTP/1.1 301 Moved\r\n", "X-Location: /next\r\n", "\r\n"},
       301,
       true,
       false,
       {{"X-Location", "/next"}}},
      {"a Location on a non-redirect status",
       {"HTTP/1.1 201 Created\r\n", "Location: /item/1\r\n", "\r\n"},
       201,
       true,
       false,
       {{"Location", "/item/1"}}},
      {"names and values are trimmed, a line without colon is skipped",
       {"HTTP/1.1 200 OK\r\n", "  X-Odd :  spaced value \t\r\n", "no colon here\r\n", "Empty:\r\n", "\r\n"},
       200,
       true,
       false,
       {{"X-Odd", "spaced value"}, {"Empty", ""}}},
      {"a new status line starts a new block",
       {"HTTP/1.1 302 Found\r\n", "Location: /a\r\n", "\r\n", "HTTP/2 200\r\n",
        "content-type: text/html\r\n"},
       200,
       false,
       false,
       {{"content-type", "text/html"}}},
      {"an interim answer is left behind",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n", "\r\n"},
       404,
       true,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseHeaderBlock block;
    for (const std::string& line : c.lines) read_response_header_line(block, line);
    EXPECT_EQ(block.status, c.status);
    EXPECT_EQ(block.complete, c.complete);
    EXPECT_EQ(block.redirects, c.redirects);
    EXPECT_EQ(block.headers, c.headers);
  }
}

}  // namespace
}  // namespace tollvane::net
