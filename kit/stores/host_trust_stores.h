#pragma once
// The three stores of the host's paired-device list. Which one is read and written is decided by
// the trust mode: the data-protection keychain item in `keychain` mode, the clear-text file in
// `localDevelopment` mode only, neither when unavailable. The former login-keychain item is only
// ever deleted (by the uninstaller).
#include "kit/stores/file_json_store.h"
#include "kit/stores/keychain_json_store.h"
#include "kit/stores/trusted_device.h"

#include <memory>
#include <string_view>

namespace tamberlyn {

inline constexpr std::string_view secureTrustStoreService = "com.vellacourt.tamberlyn.host.devices";
inline constexpr std::string_view legacyTrustStoreService = "com.vellacourt.tamberlyn.host";
inline constexpr std::string_view trustStoreAccount = "trusted-devices";
// The keychain access group the app's signature lists among its entitlements.
inline constexpr std::string_view trustStoreAccessGroup =
    "Q7KWZ3RX5N.com.vellacourt.tamberlyn.host";
inline constexpr std::string_view trustStoreFolder = "Tamberlyn Host";
inline constexpr std::string_view trustStoreFileName = "trusted-devices.json";

using TrustedDeviceKeychainStore = KeychainJSONStore<TrustedDeviceList>;
using TrustedDeviceFileStore = FileJSONStore<TrustedDeviceList>;

// Read with `loadChecked(false)` (never prompts; fails while the item cannot be read), written
// with `save(..., true)`. Items are created `afterFirstUnlockThisDeviceOnly`.
std::shared_ptr<TrustedDeviceKeychainStore> makeSecureTrustStore(KeychainOperations operations);

// The list's former item in the login keychain.
std::shared_ptr<TrustedDeviceKeychainStore> makeLegacyTrustStore(KeychainOperations operations);

// The development file: device secrets in clear text, private permissions (folder 0700, file
// 0600). Only for local-development trust, never a fallback for a failed keychain.
std::shared_ptr<TrustedDeviceFileStore> makeTrustStore(const Paths& paths = Paths::current());

} // namespace tamberlyn
