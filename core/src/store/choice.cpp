// Which store holds the credentials: the configured choice, and for "auto" the Secret
// Service when the session bus offers one, else the kernel keyring. Reading and writing
// go through the same rule, so a login stores where the next run looks.

#include "store/stores.hpp"

namespace tollvane {

Result<std::unique_ptr<CredentialStore>> open_credential_store(CredentialStoreChoice choice) {
  switch (choice) {
    case CredentialStoreChoice::Kernel:
      return store::make_kernel_keyring_store();
    case CredentialStoreChoice::SecretService:
      return store::make_secret_service_store();
    case CredentialStoreChoice::Auto:
      break;
  }
  if (secret_service_available()) return store::make_secret_service_store();
  return store::make_kernel_keyring_store();
}

}  // namespace tollvane
