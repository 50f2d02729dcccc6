#pragma once
// What the health check asks of the credential store, shared by the credentials step and
// the DXtrade login step.

#include "tollvane/credential_store.hpp"

namespace tollvane::diagnose {

// Whether the store holds both the login name and the password; an error when it cannot
// tell (then they may be there, so the advice is never to store them again).
Result<bool> credentials_present(const CredentialStore& store);

// The fix when the store could not be read.
inline constexpr const char* STORE_UNREADABLE_FIX =
    "the login name and password may be stored already: make the store answer as said above, then run "
    "`tollvane-cli doctor` again";

}  // namespace tollvane::diagnose
