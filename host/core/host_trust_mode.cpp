#include "host/core/host_trust_mode.h"

#include "host/core/roles.h"
#include "kit/runtime/log.h"

#ifndef TAMBERLYN_SIGNING_TEAM
#define TAMBERLYN_SIGNING_TEAM ""
#endif

namespace tamberlyn {

HostTrustMode trustModeFor(const BundleSignatureCheck& check, std::string_view requiredTeam) {
  switch (check.signing) {
  case BundleSigning::absent:
    // Only a build made without a release signer is a development build: a release build whose
    // signature was removed must not move its device secrets into the plain file.
    return requiredTeam.empty() ? HostTrustMode::localDevelopment : HostTrustMode::unavailable;
  case BundleSigning::broken:
    return HostTrustMode::unavailable;
  case BundleSigning::valid:
    if (check.identifier != hostCodeIdentifier)
      return HostTrustMode::unavailable;
    // Signed, but not by the expected signer: never the plain file.
    if (!requiredTeam.empty() && check.teamIdentifier != requiredTeam)
      return HostTrustMode::unavailable;
    return HostTrustMode::keychain;
  }
  return HostTrustMode::unavailable;
}

HostTrustMode currentHostTrustMode() {
  static const HostTrustMode mode = [] {
    const auto check = checkBundleSignature(mainBundlePath());
    const auto decided = trustModeFor(check, TAMBERLYN_SIGNING_TEAM);
    static const Log log("trust");
    if (check.signing == BundleSigning::broken) {
      log.error("bundle signature broken: {}", logPublic(check.problem));
    }
    log.notice("trust mode {}", logPublic(trustModeName(decided)));
    return decided;
  }();
  return mode;
}

std::string_view trustModeName(HostTrustMode mode) {
  switch (mode) {
  case HostTrustMode::keychain:
    return "keychain";
  case HostTrustMode::localDevelopment:
    return "localDevelopment";
  case HostTrustMode::unavailable:
    return "unavailable";
  }
  return "unavailable";
}

bool hasNonHexCharacter(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") != std::string_view::npos;
}

} // namespace tamberlyn
