#pragma once
// Pieces of the DXtrade login and session setup (tollvane::dxtrade::connect in
// tollvane/dxtrade.hpp) that are decisions rather than I/O.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dxtrade/auth.hpp"
#include "net/http.hpp"
#include "tollvane/config.hpp"
#include "tollvane/credential_store.hpp"
#include "tollvane/error.hpp"

namespace tollvane::dxtrade {

struct Credentials {
  std::string login;
  std::string password;
};

// Both entries from the store that `choice` names; the errors name the entry
// ("Failed to load username from keyring: ...") and never carry a secret.
Result<Credentials> read_credentials(CredentialStoreChoice choice);
// Both entries from `store`, with the same errors.
Result<Credentials> read_credentials(const CredentialStore& store);

// The start page: session cookies into `jar`, and the CSRF token (empty when the page has none).
Result<std::string> open_start_page(net::HttpTransport& client, const std::string& base_url, CookieJar& jar);

// POST /api/auth/login; a refusal is the Login variant with the answer's secrets redacted.
Result<void> log_in(net::HttpTransport& client, const std::string& base_url, const Credentials& credentials,
                    CookieJar& jar);

// The configured base URL with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view base_url);

// A login answer counts only when "loginInfoTO" is an object whose "successful" is the
// JSON value true (the text "true" is not).
bool login_succeeded(const nlohmann::json& response);

// The refused login answer for the error text: pretty JSON (keys in byte order, two-space
// indentation). Platforms echo the login name (e.g. "userLogin"), so every string, key or
// value, that contains the login name or the password is replaced by "[redacted]".
// The empty text when the answer cannot be written.
std::string login_failure_details(const nlohmann::json& response, std::string_view login,
                                  std::string_view password);

}  // namespace tollvane::dxtrade
