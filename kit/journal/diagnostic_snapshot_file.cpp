/*
 * Keeps the sealed archive in a private folder that is reached through one descriptor once
 * construction is done. The constructor opens and locks the folder; `read` and `write` then each
 * begin by checking its contents and clearing an unfinished write, so neither relies on what an
 * earlier call saw. DiagnosticArchive opens the bytes after a read and seals them before a write,
 * and `read` calls `write` itself when entries have expired.
 */
#include "kit/journal/diagnostic_snapshot_file.h"

#include "kit/protocol/unique_fd.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

namespace files = diagnostic_files;
using Error = DiagnosticFileError;

[[noreturn]] void fail(Error error) {
  throw DiagnosticFileException(error);
}

// The system calls need a null-terminated name, which a string_view does not promise.
std::string nameText(std::string_view name) {
  return std::string(name);
}

// Creates every missing folder of `path` with mode 0700; folders that exist are taken as they are.
bool makeFolders(const std::filesystem::path& path) {
  // Grows the path one component at a time: for /a/b it tries /, /a and /a/b. EEXIST also comes
  // back for a plain file, so the closing stat confirms that the result is a folder.
  std::filesystem::path partial;
  for (const auto& component : path) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
  }
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isOwnedRegularFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
}

} // namespace

const char* DiagnosticFileException::what() const noexcept {
  switch (error_) {
  case Error::unavailable:
    return "The journal folder is not available.";
  case Error::unsafePath:
    return "The journal folder is not safe to use.";
  case Error::busy:
    return "The journal is in use.";
  case Error::tooLarge:
    break;
  }
  return "The journal files are too large.";
}

DiagnosticSnapshotFile::DiagnosticSnapshotFile(const std::filesystem::path& directory) {
  // Nothing is touched as root: the folder must belong to the user whose activity it holds.
  if (directory.empty() || !directory.is_absolute() || ::geteuid() == 0) {
    fail(Error::unsafePath);
  }
  std::string pathText = directory.string();
  // With the slash left on, lstat would follow a link to a folder and filename() would be empty.
  // "/a/b/" becomes "/a/b", while "/" stays and is refused below for its empty name.
  if (pathText.size() > 1 && pathText.back() == '/') {
    pathText.pop_back();
  }
  struct stat linkStatus {};
  if (::lstat(pathText.c_str(), &linkStatus) != 0) {
    if (errno != ENOENT) {
      fail(Error::unavailable);
    }
  } else if (S_ISLNK(linkStatus.st_mode)) {
    fail(Error::unsafePath);
  }
  const std::filesystem::path path(pathText);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    fail(Error::unsafePath);
  }
  if (!makeFolders(path.parent_path())) {
    fail(Error::unavailable);
  }
  std::array<char, PATH_MAX> resolved{};
  // Links among the parent's components are resolved here. From the open below on, the folder is
  // reached by descriptor, so renaming the parent cannot redirect later calls.
  if (::realpath(path.parent_path().c_str(), resolved.data()) == nullptr) {
    fail(Error::unavailable);
  }
  const UniqueFd parent(::open(resolved.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent) {
    fail(Error::unsafePath);
  }
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    fail(Error::unavailable);
  }
  // The destructor does not run for an object whose constructor throws, so the catch block has to
  // close whichever descriptors were opened.
  try {
    directoryFD_ =
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    // A folder with looser permissions is refused, never repaired.
    if (directoryFD_ < 0 || ::fstat(directoryFD_, &status) != 0 || status.st_uid != ::geteuid() ||
        (status.st_mode & 0077) != 0) {
      fail(Error::unsafePath);
    }
    lockFD_ = ::openat(directoryFD_, nameText(files::lockName).c_str(),
                       O_RDWR | O_NONBLOCK | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFD_ < 0 || ::fstat(lockFD_, &status) != 0 || !isOwnedRegularFile(status)) {
      fail(Error::unsafePath);
    }
    // The lock belongs to the open file, so a second handle in this process is refused too.
    if (::flock(lockFD_, LOCK_EX | LOCK_NB) != 0) {
      fail(errno == EWOULDBLOCK ? Error::busy : Error::unavailable);
    }
    checkDirectory();
    removeLeftover();
  } catch (...) {
    closeAll();
    throw;
  }
}

DiagnosticSnapshotFile::~DiagnosticSnapshotFile() {
  closeAll();
}

void DiagnosticSnapshotFile::closeAll() {
  // The lock goes first, with its descriptor.
  if (lockFD_ >= 0) {
    ::close(lockFD_);
    lockFD_ = -1;
  }
  if (directoryFD_ >= 0) {
    ::close(directoryFD_);
    directoryFD_ = -1;
  }
}

void DiagnosticSnapshotFile::removeLeftover() const {
  // `entryStatus` throws for a leftover that is a link, belongs to another user or is too large,
  // so such an entry is not deleted.
  if (entryStatus(files::nextName) &&
      ::unlinkat(directoryFD_, nameText(files::nextName).c_str(), 0) != 0) {
    fail(Error::unavailable);
  }
}

std::optional<DiagnosticSnapshotFile::EntryStatus>
DiagnosticSnapshotFile::entryStatus(std::string_view name) const {
  struct stat status {};
  // Looks at a link itself, not its target, so a link fails the regular-file test below. Only
  // ENOENT means absent; other errors throw, so callers can take an empty result as a missing
  // file.
  if (::fstatat(directoryFD_, nameText(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    fail(Error::unavailable);
  }
  if (!isOwnedRegularFile(status)) {
    fail(Error::unsafePath);
  }
  const std::int64_t limit = name == files::lockName ? files::maxLockBytes : files::maxFileBytes;
  if (status.st_size > limit) {
    fail(Error::tooLarge);
  }
  return EntryStatus{static_cast<std::int64_t>(status.st_size), status.st_dev, status.st_ino};
}

void DiagnosticSnapshotFile::checkDirectory() const {
  const int copy = ::dup(directoryFD_);
  if (copy < 0) {
    fail(Error::unavailable);
  }
  // On success the stream owns the copy and closedir closes it, while directoryFD_ stays open. On
  // failure the copy must be closed by hand.
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    fail(Error::unavailable);
  }
  // The copy shares the folder descriptor's position: start from the beginning every time.
  ::rewinddir(stream);
  const auto closeStream = [stream] { ::closedir(stream); };
  try {
    std::int64_t total = 0;
    for (;;) {
      // readdir returns null both at the end and on an error; only errno tells them apart, so it
      // is cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) {
          fail(Error::unavailable);
        }
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") {
        continue;
      }
      if (name != files::archiveName && name != files::nextName && name != files::lockName) {
        fail(Error::unsafePath);
      }
      if (const auto status = entryStatus(name)) {
        total += status->size;
        if (total > files::maxTotalBytes) {
          fail(Error::tooLarge);
        }
      }
    }
    struct stat held {};
    const auto named = ::fstat(lockFD_, &held) == 0 ? entryStatus(files::lockName) : std::nullopt;
    // If "journal.lock" were deleted and recreated, another process could lock the new file while
    // this handle still held the old one. Comparing device and inode catches that.
    if (!named || named->device != held.st_dev || named->inode != held.st_ino) {
      fail(Error::unsafePath);
    }
  } catch (...) {
    closeStream();
    throw;
  }
  closeStream();
}

DiagnosticEntries DiagnosticSnapshotFile::read(const DiagnosticJournalKey& key, double now) {
  checkDirectory();
  removeLeftover();
  if (!entryStatus(files::archiveName)) {
    return {};
  }
  // Without O_NONBLOCK, a FIFO put under this name after the check would hang the open until a
  // writer came. The opened file is checked again because the name may have changed hands since
  // `entryStatus`.
  const UniqueFd file(::openat(directoryFD_, nameText(files::archiveName).c_str(),
                               O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    fail(Error::unavailable);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !isOwnedRegularFile(status)) {
    fail(Error::unsafePath);
  }
  if (status.st_size > files::maxFileBytes) {
    fail(Error::tooLarge);
  }
  // Never more than one byte past the limit, so a file that grows while being read is noticed
  // without reading all of it.
  constexpr std::size_t readLimit = static_cast<std::size_t>(files::maxFileBytes) + 1;
  Bytes archive(static_cast<std::size_t>(status.st_size));
  std::size_t length = 0;
  for (;;) {
    // A file of exactly 2,097,152 bytes takes 128 full reads of 16,384; the next asks for one byte
    // and gets none. Had a byte arrived, length would be 2,097,153, want 0, and the check after
    // the loop would throw.
    const std::size_t want = std::min(files::maxBytesPerCall, readLimit - length);
    if (want == 0) {
      break;
    }
    if (archive.size() < length + want) {
      archive.resize(length + want);
    }
    const ssize_t count = ::read(file.get(), archive.data() + length, want);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail(Error::unavailable);
    }
    if (count == 0) {
      break;
    }
    length += static_cast<std::size_t>(count);
  }
  if (length > static_cast<std::size_t>(files::maxFileBytes)) {
    fail(Error::tooLarge);
  }
  // The loop leaves the buffer larger than what was read: a 100-byte file ends with 16,484 bytes,
  // cut back to 100 here.
  archive.resize(length);
  DiagnosticEntries entries = DiagnosticArchive::open(archive, key, now);
  const double oldest = now - files::retentionSeconds;
  DiagnosticEntries kept;
  kept.reserve(entries.size());
  for (auto& entry : entries) {
    // With now = 100,000 the limit is 13,600: an entry at exactly that time stays, one at 13,599
    // goes.
    if (!(entry.date < oldest)) {
      kept.push_back(entry);
    }
  }
  if (kept.size() != entries.size()) {
    write(kept, key, now);
  }
  return kept;
}

void DiagnosticSnapshotFile::write(const DiagnosticEntries& entries,
                                   const DiagnosticJournalKey& key, double now) {
  checkDirectory();
  removeLeftover();
  Bytes archive = DiagnosticArchive::seal(entries, key, now);
  const double oldest = now - files::retentionSeconds;
  DiagnosticEntries kept;
  for (const auto& entry : entries) {
    if (!(entry.date < oldest)) {
      kept.push_back(entry);
    }
  }
  if (kept.size() != entries.size()) {
    archive = DiagnosticArchive::seal(kept, key, now);
  }
  // O_EXCL fails if the name exists, so the leftover has to be gone by now. A write that throws
  // later leaves "journal.next" behind for the next call to clear.
  const UniqueFd file(::openat(directoryFD_, nameText(files::nextName).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    fail(Error::unavailable);
  }
  std::size_t offset = 0;
  while (offset < archive.size()) {
    if (beforeWriteChunk) {
      try {
        beforeWriteChunk(static_cast<std::int64_t>(offset));
      } catch (...) {
        fail(Error::unavailable);
      }
    }
    // 40,000 bytes go out at offsets 0, 16,384 and 32,768, the last piece 7,232 long. After a
    // short write the next piece starts where the system stopped.
    const std::size_t piece = std::min(files::maxBytesPerCall, archive.size() - offset);
    ssize_t count = 0;
    do {
      count = ::write(file.get(), archive.data() + offset, piece);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) {
      fail(Error::unavailable);
    }
    offset += static_cast<std::size_t>(count);
  }
  if (::fsync(file.get()) != 0) {
    fail(Error::unavailable);
  }
  if (afterTemporaryWrite) {
    try {
      afterTemporaryWrite();
    } catch (...) {
      fail(Error::unavailable);
    }
  }
  if (::renameat(directoryFD_, nameText(files::nextName).c_str(), directoryFD_,
                 nameText(files::archiveName).c_str()) != 0) {
    fail(Error::unavailable);
  }
  // Syncing the folder makes the rename itself durable. If this fails, `write` throws although the
  // new archive already has its final name.
  if (::fsync(directoryFD_) != 0) {
    fail(Error::unavailable);
  }
}

} // namespace tamberlyn
