#pragma once
// Where the host may keep its paired devices, decided once per process from the bundle's own
// signature: in the keychain (a valid signature by the expected signer), in a plain file (a build
// that was never signed and has no release signer compiled in: local development), or nowhere (a
// broken or missing signature on a release build, another code identifier or another signer;
// paired-device access then stays paused). A signed build never falls back to the plain file.
#include "platform/bundle_signature.h"

#include <string>
#include <string_view>

namespace tamberlyn {

enum class HostTrustMode { keychain, localDevelopment, unavailable };

// The code identifier a host bundle is signed with.
inline constexpr std::string_view hostCodeIdentifier = "com.vellacourt.tamberlyn.host";

// The decision for one signature check. `requiredTeam` is the team identifier (signing-key
// fingerprint) release builds must carry; empty accepts any signer of a valid signature.
HostTrustMode trustModeFor(const BundleSignatureCheck& check, std::string_view requiredTeam);

// The process-wide mode for the running bundle, decided on the first call (from any thread; later
// callers wait for it) and unchanged afterwards.
HostTrustMode currentHostTrustMode();

std::string_view trustModeName(HostTrustMode mode);

// True when `text` holds any character other than '0'-'9' and 'a'-'f' (lower case only).
bool hasNonHexCharacter(std::string_view text);

} // namespace tamberlyn
