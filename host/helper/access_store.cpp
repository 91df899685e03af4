/*
 * Replaces the access file in one step, so a reader finds either the old contents or the new. The
 * folder is opened once and checked through that descriptor, and every later call names files
 * relative to it, so the folder checked is the folder written even if its path is changed
 * meanwhile. The reader group has to be taken from the old file before the rename replaces it.
 */
#include "host/helper/access_store.h"

#include "host/core/login_access_file.h"
#include "kit/crypto/random.h"
#include "kit/protocol/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

std::string failure(std::string_view description) {
  return std::string(accessFileSaveFailedPrefix) + std::string(description);
}

// The group that may read the access file: the one root gave the file in place (the login-window
// agent's, set by the install script). A file that is not root's own, or that its group could
// change, hands its group nothing.
gid_t readerGroup(int folder, uid_t owner) {
  struct stat info {};
  const std::string name(LoginAccess::accessFileName);
  // A link is examined itself, not its target, and so fails the regular file test. The 0 returned
  // for a missing or refused file means no reader group, which `storeAccessFile` turns into mode
  // 0600.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return 0;
  return info.st_gid;
}

} // namespace

std::optional<std::string> supportFolderProblem(int folder, uid_t owner) {
  struct stat info {};
  if (::fstat(folder, &info) != 0)
    return std::string(std::strerror(errno));
  if (!S_ISDIR(info.st_mode))
    return std::string("the support folder is not a folder");
  // Mode 0755 passes; 0775 fails on the group's write bit.
  if (info.st_uid != owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::string("the support folder is not protected");
  return std::nullopt;
}

std::optional<std::string> storeAccessFile(const std::filesystem::path& supportDirectory,
                                           ByteView bytes, uid_t owner) {
  if (!LoginAccess::decodeAccessFile(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    return std::string(unreadableAccessFileMessage);
  // The folder is not created when missing; a link in its place is refused.
  UniqueFd folder(
      ::open(supportDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder)
    return failure(std::strerror(errno));
  if (auto problem = supportFolderProblem(folder.get(), owner))
    return failure(*problem);

  const gid_t group = readerGroup(folder.get(), owner);
  const std::string temporary = std::string(accessTemporaryPrefix) + randomUuid();
  // O_EXCL refuses a name that already exists, and 0600 keeps the contents private from the first
  // byte, before any group is given access.
  UniqueFd file(::openat(folder.get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file)
    return failure(std::strerror(errno));
  const auto fail = [&]() -> std::optional<std::string> {
    // Saved first, because `unlinkat` may overwrite errno and the reply would then name the wrong
    // error.
    const int error = errno;
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return failure(std::strerror(error));
  };
  std::size_t done = 0;
  // A write may take only part of the bytes: if 60 of 100 go out, the next call starts at offset
  // 60 with 40 left. An interrupted call is repeated without moving `done`.
  while (done < bytes.size()) {
    const auto written = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return fail();
    done += static_cast<std::size_t>(written);
  }
  // The group is set before the mode opens the file to it. The fsync comes before the rename, so
  // that the final name doesn't point at contents that have yet to reach the disk.
  if (::fchown(file.get(), 0, group) != 0 || ::fchmod(file.get(), group == 0 ? 0600 : 0640) != 0 ||
      ::fsync(file.get()) != 0)
    return fail();
  file.reset();
  const std::string target(LoginAccess::accessFileName);
  if (::renameat(folder.get(), temporary.c_str(), folder.get(), target.c_str()) != 0)
    return fail();
  ::fsync(folder.get());
  return std::nullopt;
}

} // namespace tamberlyn
