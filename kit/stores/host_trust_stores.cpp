/*
 * Builds the host's device-list stores from the header's constants, taking the keychain operations
 * or paths from the caller.
 */
#include "kit/stores/host_trust_stores.h"

namespace tamberlyn {

std::shared_ptr<TrustedDeviceKeychainStore> makeSecureTrustStore(KeychainOperations operations) {
  // Passing no accessibility means an update leaves the item's existing protection alone.
  return std::make_shared<TrustedDeviceKeychainStore>(
      std::string(secureTrustStoreService), std::string(trustStoreAccount), true,
      std::string(trustStoreAccessGroup), std::nullopt, std::move(operations));
}

std::shared_ptr<TrustedDeviceKeychainStore> makeLegacyTrustStore(KeychainOperations operations) {
  // With `false` and no access group, `baseQuery` names only class, service and account.
  return std::make_shared<TrustedDeviceKeychainStore>(
      std::string(legacyTrustStoreService), std::string(trustStoreAccount), false, std::nullopt,
      std::nullopt, std::move(operations));
}

std::shared_ptr<TrustedDeviceFileStore> makeTrustStore(const Paths& paths) {
  return std::make_shared<TrustedDeviceFileStore>(trustStoreFolder, trustStoreFileName, paths);
}

} // namespace tamberlyn
