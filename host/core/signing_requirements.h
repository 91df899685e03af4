#pragma once
// Which signed code the helper daemon and the app trust. Two requirements name the signer:
// `developerIDRequirement`, met only by a bundle signed for release, and `teamRequirement`, met by
// any signature of the same team, development keys included. Here a bundle signature stands for
// the code signature: the release team is the key fingerprint compiled into release builds, and a
// build without one never meets `developerIDRequirement`, while its team requirement is met by
// signatures of the key that signed the running process itself.
#include "platform/bundle_signature.h"

#include <string>
#include <string_view>

namespace tamberlyn {

// The two requirement texts, as the system states them; they are kept for the logs and for the
// macOS backend. `satisfies` says what each means here.
inline constexpr std::string_view developerIDRequirement =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
    "\"Q7KWZ3RX5N\" and identifier \"com.vellacourt.tamberlyn.host\"";
inline constexpr std::string_view teamRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"Q7KWZ3RX5N\" and identifier "
    "\"com.vellacourt.tamberlyn.host\"";

inline constexpr std::string_view releaseInstallLabel = "release";
inline constexpr std::string_view developmentInstallLabel = "development";

enum class CodeRequirement { developerID, team };

struct SigningTeams {
  // The release team compiled into this build; empty when none is configured.
  std::string release;
  // The team of the running process's own valid signature; empty when it has none.
  std::string own;
};

// Whether a checked bundle meets `requirement`: a valid signature with the host's identifier,
// by the release team (developerID), or by the release team or, without one, by the process's
// own team (team). An empty team never matches.
bool satisfies(const BundleSignatureCheck& check, CodeRequirement requirement,
               const SigningTeams& teams);

// The teams of this process: the compiled-in release team and its own bundle's signer. Computed
// once, on first use, from any thread.
const SigningTeams& processSigningTeams();

// Whether the running bundle satisfies `developerIDRequirement`; computed once.
bool isDeveloperIDSigned();

// "release" when `developerIDSigned`, else "development"; used only in log lines.
std::string_view installLabel(bool developerIDSigned);

// The requirement an install trusts: developerID in a release install, team otherwise.
CodeRequirement installRequirement(bool developerIDSigned);

} // namespace tamberlyn
