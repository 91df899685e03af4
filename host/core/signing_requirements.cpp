/*
 * Decides whether a checked bundle signature counts as the host's own and which requirement an
 * install trusts. The process's teams are worked out once and kept, and the developer ID answer
 * puts the running bundle through the same `satisfies` test as other callers' bundles.
 */
#include "host/core/signing_requirements.h"

#include "host/core/host_trust_mode.h"
#include "host/core/roles.h"

#ifndef TAMBERLYN_SIGNING_TEAM
#define TAMBERLYN_SIGNING_TEAM ""
#endif

namespace tamberlyn {

bool satisfies(const BundleSignatureCheck& check, CodeRequirement requirement,
               const SigningTeams& teams) {
  if (check.signing != BundleSigning::valid || check.identifier != hostCodeIdentifier ||
      check.teamIdentifier.empty())
    return false;
  // With a release team set, both requirements come to the same test and the own team is not
  // consulted: release "A" and own "B" turn a bundle signed by "B" away, even for `team`.
  if (!teams.release.empty())
    return check.teamIdentifier == teams.release;
  // No release team: nothing is release-signed, and the team is the one this process runs as.
  return requirement == CodeRequirement::team && check.teamIdentifier == teams.own;
}

const SigningTeams& processSigningTeams() {
  static const SigningTeams teams = [] {
    SigningTeams result{TAMBERLYN_SIGNING_TEAM, {}};
    const auto own = checkBundleSignature(mainBundlePath());
    // Otherwise `own` stays empty, which matches nothing, since `satisfies` has already refused an
    // empty team identifier.
    if (own.signing == BundleSigning::valid && own.identifier == hostCodeIdentifier)
      result.own = own.teamIdentifier;
    return result;
  }();
  return teams;
}

bool isDeveloperIDSigned() {
  static const bool value = [] {
    const std::string_view release = TAMBERLYN_SIGNING_TEAM;
    // Without a release team nothing meets the requirement: no need to hash the bundle.
    if (release.empty())
      return false;
    return satisfies(checkBundleSignature(mainBundlePath()), CodeRequirement::developerID,
                     processSigningTeams());
  }();
  return value;
}

std::string_view installLabel(bool developerIDSigned) {
  return developerIDSigned ? releaseInstallLabel : developmentInstallLabel;
}

CodeRequirement installRequirement(bool developerIDSigned) {
  return developerIDSigned ? CodeRequirement::developerID : CodeRequirement::team;
}

} // namespace tamberlyn
