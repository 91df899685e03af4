#include "host/core/bundle_copy.h"

#include "kit/protocol/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

// Copies exactly `size` bytes of `source` into `target`; false when the source has more or fewer.
bool copyContents(int source, int target, const char* name, std::uintmax_t size,
                  const CopyBudget& budget) {
  auto left = size;
  char buffer[65536];
  for (;;) {
    // One byte more than is left: a file that grew is seen without reading what it grew by.
    const auto count =
        ::read(source, buffer,
               static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof buffer, left + 1)));
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0 || static_cast<std::uintmax_t>(count) > left)
      return false;
    if (count == 0)
      return left == 0;
    left -= static_cast<std::uintmax_t>(count);
    for (ssize_t done = 0; done < count;) {
      const auto written = ::write(target, buffer + done, static_cast<std::size_t>(count - done));
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return false;
      done += written;
    }
    if (budget.progress)
      budget.progress(name, size - left);
  }
}

} // namespace

bool copyFile(int from, int to, const char* name, const FileOwner& owner, CopyBudget& budget) {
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
  // Checked, not assumed: a copy the caller could still change might later run as root.
  if (copyContents(source.get(), target.get(), name, static_cast<std::uintmax_t>(info.st_size),
                   budget) &&
      ::fchown(target.get(), owner.uid, owner.gid) == 0 && ::fchmod(target.get(), mode) == 0 &&
      ::fsync(target.get()) == 0)
    return true;
  // This call made the file (O_EXCL): what it holds is not the source, so it goes.
  ::unlinkat(to, name, 0);
  return false;
}

bool copyTree(int from, int to, const char* name, const FileOwner& owner, CopyBudget& budget,
              int depth) {
  if (depth > 64 || ::mkdirat(to, name, 0700) != 0)
    return false;
  UniqueFd target(::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target || ::fchown(target.get(), owner.uid, owner.gid) != 0)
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
      ok = child && copyTree(child.get(), target.get(), entry->d_name, owner, budget, depth + 1);
    } else if (S_ISREG(info.st_mode)) {
      ok = copyFile(from, target.get(), entry->d_name, owner, budget);
    } else {
      ok = false; // links, devices, pipes and sockets have no place in a bundle
    }
  }
  ::closedir(entries);
  return ok && ::fchmod(target.get(), 0755) == 0;
}

} // namespace tamberlyn
