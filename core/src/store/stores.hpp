#pragma once
// The two credential stores behind tollvane/credential_store.hpp.

#include <memory>

#include "tollvane/credential_store.hpp"

namespace tollvane::store {

std::unique_ptr<CredentialStore> make_kernel_keyring_store();
// Fails when no session bus or no Secret Service on it can be reached.
Result<std::unique_ptr<CredentialStore>> make_secret_service_store();

}  // namespace tollvane::store
