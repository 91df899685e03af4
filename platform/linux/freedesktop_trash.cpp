#include "platform/linux/freedesktop_trash.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tamberlyn {

namespace fs = std::filesystem;

namespace {

std::string errorText(int error) {
  return std::system_category().message(error);
}

[[noreturn]] void fail(const std::string& what, int error) {
  throw TrashError(what + ": " + errorText(error));
}

std::optional<struct stat> linkStatus(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0)
    return std::nullopt;
  return status;
}

// A folder of the trash, made private when missing; an existing one must be a real folder
// owned by the user, never a link someone planted.
bool ensurePrivateFolder(const fs::path& folder, uid_t uid) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return false;
  const auto status = linkStatus(folder);
  return status && S_ISDIR(status->st_mode) && status->st_uid == uid;
}

// The top of the file system holding `folder` (already resolved): the last folder upwards on the
// same device.
fs::path mountPointOf(const fs::path& folder, dev_t device) {
  fs::path current = folder;
  while (current.has_relative_path()) {
    const auto parent = current.parent_path();
    const auto status = linkStatus(parent);
    if (!status || status->st_dev != device)
      return current;
    current = parent;
  }
  return current;
}

struct Place {
  fs::path trash;
  // Where the info file's path is relative to; empty: absolute paths.
  fs::path relativeTo;
};

bool isWithin(const fs::path& path, const fs::path& folder) {
  const auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

} // namespace

FreedesktopTrash::FreedesktopTrash(fs::path homeTrash, uid_t uid)
    : homeTrash_(std::move(homeTrash)), uid_(uid) {}

FreedesktopTrash FreedesktopTrash::forCurrentUser() {
  return FreedesktopTrash(Paths::current().userApplicationSupport() / "Trash", ::getuid());
}

std::string FreedesktopTrash::percentEncoded(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0xF];
    }
  }
  return encoded;
}

std::string FreedesktopTrash::infoText(const std::string& path, std::time_t deletedAt) {
  std::tm local{};
  ::localtime_r(&deletedAt, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + percentEncoded(path) + "\nDeletionDate=" + date + "\n";
}

fs::path FreedesktopTrash::moveToTrash(const fs::path& item) {
  std::error_code error;
  const fs::path absolute = fs::absolute(item, error).lexically_normal();
  const fs::path name = absolute.filename();
  if (error || name.empty() || name == "." || name == "..")
    throw TrashError("Not an item that can go to the trash");
  // The folder is resolved, the item itself is not: a link goes, what it points at stays.
  const fs::path folder = fs::canonical(absolute.parent_path(), error);
  if (error)
    fail(absolute.parent_path().string(), error.value());
  const fs::path original = folder / name;
  const auto itemStatus = linkStatus(original);
  if (!itemStatus)
    fail(original.string(), errno);

  Place place;
  // A home that cannot hold a trash leaves the item's own file system's.
  fs::create_directories(homeTrash_.parent_path(), error);
  const bool homeReady = !error && ensurePrivateFolder(homeTrash_, uid_);
  const auto homeStatus = linkStatus(homeTrash_);
  if (homeReady && homeStatus && homeStatus->st_dev == itemStatus->st_dev) {
    place.trash = homeTrash_;
  } else {
    const fs::path top = mountPointOf(folder, itemStatus->st_dev);
    place.relativeTo = top;
    // The administrator's shared trash counts only when it is a real, sticky folder.
    const fs::path shared = top / ".Trash";
    const auto sharedStatus = linkStatus(shared);
    const fs::path mine = shared / std::to_string(uid_);
    if (sharedStatus && S_ISDIR(sharedStatus->st_mode) && (sharedStatus->st_mode & S_ISVTX) &&
        ensurePrivateFolder(mine, uid_))
      place.trash = mine;
    else if (const fs::path own = top / (".Trash-" + std::to_string(uid_));
             ensurePrivateFolder(own, uid_))
      place.trash = own;
    else
      fail(own.string(), errno ? errno : EACCES);
  }
  const fs::path files = place.trash / "files";
  const fs::path info = place.trash / "info";
  if (!ensurePrivateFolder(files, uid_) || !ensurePrivateFolder(info, uid_))
    fail(place.trash.string(), errno ? errno : EACCES);
  if (isWithin(original, place.trash) || isWithin(place.trash, original) || original == place.trash)
    throw TrashError(original.string() + ": the trash cannot go to the trash");

  const std::string recorded = place.relativeTo.empty()
                                   ? original.string()
                                   : original.lexically_relative(place.relativeTo).string();
  const std::string text = infoText(recorded, std::time(nullptr));
  for (int attempt = 1; attempt < 10'000; ++attempt) {
    const std::string candidate =
        attempt == 1 ? name.string() : name.string() + "." + std::to_string(attempt);
    // The info file is written first and exclusively: it reserves the name.
    const fs::path infoFile = info / (candidate + ".trashinfo");
    const int fd =
        ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST)
        continue;
      fail(infoFile.string(), errno);
    }
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0;
    const int writeError = errno;
    ::close(fd);
    if (!written) {
      ::unlink(infoFile.c_str());
      fail(infoFile.string(), writeError);
    }
    const fs::path target = files / candidate;
    if (::renameat2(AT_FDCWD, original.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    const int renameError = errno;
    ::unlink(infoFile.c_str());
    if (renameError == EEXIST)
      continue; // an item left without its info file: take the next name
    fail(original.string(), renameError);
  }
  throw TrashError(original.string() + ": no free name in the trash");
}

} // namespace tamberlyn
