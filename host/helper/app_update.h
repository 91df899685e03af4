#pragma once
// The helper daemon's update of its own copy of the app: the caller's bundle is copied into a
// root-only staging folder as root's files that nobody else may change, checked (signature under
// the install requirement, no downgrade) and swapped into place in one step. Nothing of the copy
// runs before its signature passed, and the staging folder is always removed.
#include "host/core/bundle_copy.h"
#include "host/core/signing_requirements.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

inline constexpr std::string_view updatePreparationFailedPrefix = "Couldn't prepare the update: ";
inline constexpr std::string_view updateCopyFailedMessage = "Couldn't copy Tamberlyn Host.";
inline constexpr std::string_view updateUnsignedMessage =
    "That copy of Tamberlyn Host isn't signed by Vellacourt.";
inline constexpr std::string_view updateOlderMessage =
    "That copy of Tamberlyn Host is older than the one already set up.";
inline constexpr std::string_view updateReplaceFailedPrefix =
    "Couldn't update the login-window copy: ";
inline constexpr std::string_view updateStagingPrefix = ".update-";
// The helper's copy of the app in the support folder.
inline constexpr std::string_view installedCopyName = "Tamberlyn Host";

// Installs the bundle at `path` as the helper's copy; nothing on success, else the reply
// sentence. `callerBundle` is the bundle of the verified caller: no other path is accepted.
std::optional<std::string> updateAppFromPath(const std::filesystem::path& supportDirectory,
                                             const std::string& path,
                                             const std::filesystem::path& callerBundle,
                                             bool releaseInstall, const SigningTeams& teams);

} // namespace tamberlyn
