/*
 * Installs a new copy of the app by staging it inside the support folder, checking it there and
 * swapping it with the installed one. Once the staging folder exists, every way out removes it: a
 * failed setup does so directly, the later steps through `finish`. The installed copy stays
 * untouched until the final rename, so a refusal at any earlier step leaves it as it was.
 */
#include "host/helper/app_update.h"

#include "host/core/bundle_copy.h"
#include "host/core/bundle_info.h"
#include "host/helper/access_store.h"
#include "kit/crypto/random.h"
#include "kit/protocol/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

namespace fs = std::filesystem;

// Compares the folders themselves, not their spelling, so two different paths to one folder match.
// An empty path or a failed lookup counts as different.
bool sameFolder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return !a.empty() && !b.empty() && fs::equivalent(a, b, error) && !error;
}

} // namespace

std::optional<std::string> updateAppFromPath(const fs::path& supportDirectory,
                                             const std::string& path, const fs::path& callerBundle,
                                             bool releaseInstall, const SigningTeams& teams) {
  UniqueFd support(
      ::open(supportDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!support)
    return std::string(updatePreparationFailedPrefix) + std::strerror(errno);
  if (auto problem = supportFolderProblem(support.get(), 0))
    return std::string(updatePreparationFailedPrefix) + *problem;
  // Staging inside the support folder keeps both ends of the final rename in one directory tree,
  // as a rename can't cross file systems.
  const std::string staging = std::string(updateStagingPrefix) + randomUuid();
  if (::mkdirat(support.get(), staging.c_str(), 0700) != 0)
    return std::string(updatePreparationFailedPrefix) + std::strerror(errno);
  const auto removeStaging = [&] {
    std::error_code ignored;
    fs::remove_all(supportDirectory / staging, ignored);
  };
  UniqueFd stage(
      ::openat(support.get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stage || ::fchown(stage.get(), 0, 0) != 0) {
    const std::string description = std::strerror(errno);
    removeStaging();
    return std::string(updatePreparationFailedPrefix) + description;
  }

  // The reply is built before this body runs, so an errno text passed in is read before the
  // removal can change errno.
  const auto finish = [&](std::optional<std::string> reply) {
    removeStaging();
    return reply;
  };
  // Only the caller's own bundle: a caller may not have root install whatever it points at.
  UniqueFd source(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  CopyBudget budget;
  const std::string name(installedCopyName);
  // The order matters: `copyTree` runs only once the path has matched the caller's bundle.
  if (!source || !sameFolder(path, callerBundle) ||
      !copyTree(source.get(), stage.get(), name.c_str(), FileOwner{0, 0}, budget))
    return finish(std::string(updateCopyFailedMessage));

  const auto staged = supportDirectory / staging / name;
  const auto installed = supportDirectory / name;
  // The staged copy is checked, not the source, which the caller could still change after the
  // copying.
  if (!satisfies(checkBundleSignature(staged), installRequirement(releaseInstall), teams))
    return finish(std::string(updateUnsignedMessage));
  const auto installedBuild = bundleBuild(installed);
  const auto stagedBuild = bundleBuild(staged);
  // Only a lower build is refused: with 120 installed, 119 fails while 120 can be installed again.
  // A first install has no build to compare with.
  if (installedBuild && stagedBuild && *stagedBuild < *installedBuild)
    return finish(std::string(updateOlderMessage));

  // One step: the old copy, if any, ends up in the staging folder and goes with it.
  struct stat info {};
  const bool exists = ::fstatat(support.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  const std::string stagedRelative = staging + "/" + name;
  // RENAME_EXCHANGE needs both names to exist, so a first install uses RENAME_NOREPLACE, which
  // fails if something has taken the name since the lookup.
  const int swapped = ::renameat2(support.get(), stagedRelative.c_str(), support.get(),
                                  name.c_str(), exists ? RENAME_EXCHANGE : RENAME_NOREPLACE);
  if (swapped != 0)
    return finish(std::string(updateReplaceFailedPrefix) + std::strerror(errno));
  ::fsync(support.get());
  // The support folder is synced before this removal, so the swap is flushed before the old copy
  // is deleted.
  return finish(std::nullopt);
}

} // namespace tamberlyn
