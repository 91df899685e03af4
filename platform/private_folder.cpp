/*
 * Creates the folder or takes an existing one, then checks its type, owner and mode in turn,
 * stopping at the first failure with the reason in `problem`.
 */
#include "platform/private_folder.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {

bool preparePrivateFolder(const std::filesystem::path& folder, std::string& problem) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    problem = "cannot make " + folder.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // lstat describes a link itself rather than its target, so a link to a folder fails here.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    problem = folder.string() + " is not a folder";
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    problem = folder.string() + " belongs to another user";
    return false;
  }
  // Mode 0755 & 077 leaves 055, so it is narrowed; 0700 leaves 0.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    problem = "cannot close " + folder.string() + " to others: " + std::strerror(errno);
    return false;
  }
  return true;
}

} // namespace tamberlyn
