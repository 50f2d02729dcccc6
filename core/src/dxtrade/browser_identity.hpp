#pragma once
// The browser this client presents itself as to the DXtrade platform, whose web front end
// is Chrome's: desktop Chrome 133 on Linux. Its User-Agent goes on every request (the
// session's HTTP client is made with it), the other values into the header sets of
// dxtrade/auth.hpp.

#include <string_view>

namespace tollvane::dxtrade {

inline constexpr std::string_view kChromeUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";

// The codings the browser advertises; the HTTP client decodes every one of them.
inline constexpr std::string_view kAcceptEncoding = "gzip, deflate, br, zstd";

// The client hints of the fetch requests.
inline constexpr std::string_view kSecChUa =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
inline constexpr std::string_view kSecChUaPlatform = R"("Linux")";

}  // namespace tollvane::dxtrade
