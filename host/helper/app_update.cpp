#include "host/helper/app_update.h"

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

struct CopyBudget {
  std::uintmax_t bytes = 0;
  std::size_t entries = 0;
};

// Copies the regular file `name` of folder `from` into folder `to` as root's, not writable by
// group or others; executable bits are kept.
bool copyFile(int from, int to, const char* name, CopyBudget& budget) {
  UniqueFd source(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!source || ::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return false;
  budget.bytes += static_cast<std::uintmax_t>(info.st_size);
  if (budget.bytes > maximumBundleBytes)
    return false;
  const mode_t mode = (info.st_mode & 0111) ? 0755 : 0644;
  UniqueFd target(::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target)
    return false;
  // The size counted above is all that is copied: a file that grows or shrinks while root copies
  // it fails the copy, and the budget holds.
  auto left = static_cast<std::uintmax_t>(info.st_size);
  char buffer[65536];
  for (;;) {
    const auto count =
        ::read(source.get(), buffer,
               static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof buffer, left + 1)));
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0 || static_cast<std::uintmax_t>(count) > left)
      return false;
    if (count == 0) {
      if (left != 0)
        return false;
      break;
    }
    left -= static_cast<std::uintmax_t>(count);
    for (ssize_t done = 0; done < count;) {
      const auto written =
          ::write(target.get(), buffer + done, static_cast<std::size_t>(count - done));
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return false;
      done += written;
    }
  }
  // Checked, not assumed: a copy the caller could still change would later run as root.
  return ::fchown(target.get(), 0, 0) == 0 && ::fchmod(target.get(), mode) == 0 &&
         ::fsync(target.get()) == 0;
}

// Copies the folder `from` into the new folder `name` inside `to`: folders and regular files
// only, everything root's.
bool copyTree(int from, int to, const char* name, CopyBudget& budget, int depth = 0) {
  if (depth > 64 || ::mkdirat(to, name, 0700) != 0)
    return false;
  UniqueFd target(::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target || ::fchown(target.get(), 0, 0) != 0)
    return false;
  const int listing = ::dup(from);
  if (listing < 0)
    return false;
  DIR* entries = ::fdopendir(listing);
  if (!entries) {
    ::close(listing);
    return false;
  }
  bool ok = true;
  while (ok) {
    errno = 0;
    const dirent* entry = ::readdir(entries);
    if (!entry) {
      ok = errno == 0;
      break;
    }
    const std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..")
      continue;
    if (++budget.entries > maximumBundleEntries) {
      ok = false;
      break;
    }
    struct stat info {};
    if (::fstatat(from, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    } else if (S_ISDIR(info.st_mode)) {
      UniqueFd child(
          ::openat(from, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ok = child && copyTree(child.get(), target.get(), entry->d_name, budget, depth + 1);
    } else if (S_ISREG(info.st_mode)) {
      ok = copyFile(from, target.get(), entry->d_name, budget);
    } else {
      ok = false; // links, devices, pipes and sockets have no place in a bundle
    }
  }
  ::closedir(entries);
  return ok && ::fchmod(target.get(), 0755) == 0;
}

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

  const auto finish = [&](std::optional<std::string> reply) {
    removeStaging();
    return reply;
  };
  // Only the caller's own bundle: a caller may not have root install whatever it points at.
  UniqueFd source(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  CopyBudget budget;
  const std::string name(installedCopyName);
  if (!source || !sameFolder(path, callerBundle) ||
      !copyTree(source.get(), stage.get(), name.c_str(), budget))
    return finish(std::string(updateCopyFailedMessage));

  const auto staged = supportDirectory / staging / name;
  const auto installed = supportDirectory / name;
  if (!satisfies(checkBundleSignature(staged), installRequirement(releaseInstall), teams))
    return finish(std::string(updateUnsignedMessage));
  const auto installedBuild = bundleBuild(installed);
  const auto stagedBuild = bundleBuild(staged);
  if (installedBuild && stagedBuild && *stagedBuild < *installedBuild)
    return finish(std::string(updateOlderMessage));

  // One step: the old copy, if any, ends up in the staging folder and goes with it.
  struct stat info {};
  const bool exists = ::fstatat(support.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  const std::string stagedRelative = staging + "/" + name;
  const int swapped = ::renameat2(support.get(), stagedRelative.c_str(), support.get(),
                                  name.c_str(), exists ? RENAME_EXCHANGE : RENAME_NOREPLACE);
  if (swapped != 0)
    return finish(std::string(updateReplaceFailedPrefix) + std::strerror(errno));
  ::fsync(support.get());
  return finish(std::nullopt);
}

} // namespace tamberlyn
