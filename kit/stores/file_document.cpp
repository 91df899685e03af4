/*
 * Reads a whole file into memory and replaces it through a temporary file. replace works in a
 * fixed order: folders, temporary file, mode, write, flush, close, rename, folder flush. Each step
 * up to the rename throws a FileStoreError naming itself, and the fault hook is asked before the
 * main steps so that an injected error takes the same way out as a real one. read reports an
 * outcome instead of throwing for file errors, and wipes the buffers it gives up, since the
 * contents may be secret.
 */
#include "kit/stores/file_document.h"

#include "kit/crypto/random.h"
#include "kit/runtime/log.h"
#include "kit/runtime/secret_bytes.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tamberlyn {

namespace {

constexpr mode_t folderMode = 0700;
constexpr mode_t documentMode = 0600;

const Log& log() {
  static const Log instance("stores");
  return instance;
}

std::string_view stepText(FileStoreError::Step step) {
  switch (step) {
  case FileStoreError::Step::createFolder:
    return "could not create the document's folder";
  case FileStoreError::Step::createTemporary:
    return "could not create the temporary file";
  case FileStoreError::Step::write:
    return "could not write the temporary file";
  case FileStoreError::Step::flush:
    return "could not flush the temporary file";
  case FileStoreError::Step::replace:
    return "could not replace the document";
  }
  return "could not save the document";
}

// Closes a descriptor once, on every path.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and by then the number could belong to another open
  // file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result: a delayed write error can surface here.
  int close() { return ::close(std::exchange(fd_, -1)); }

private:
  int fd_;
};

// write may take fewer bytes than offered, so each pass continues at `done`: if 4096 of 10000
// bytes are taken, the next call offers 5904. A signal's interruption is retried; for other errors
// errno is left for the caller.
bool writeAll(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

FileStoreError::FileStoreError(Step step, std::error_code code)
    : std::runtime_error(std::string(stepText(step)) + ": " + code.message()), step_(step),
      code_(code) {}

FileDocument::FileDocument(std::filesystem::path path) : path_(std::move(path)) {}

bool FileDocument::exists() const {
  struct stat info {};
  // Every stat error counts as not existing, so a symbolic link to nothing gives false.
  return ::stat(path_.c_str(), &info) == 0;
}

FileDocument::ReadResult FileDocument::read() const {
  ReadResult result;
  FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOTDIR means that a component on the way is not a folder, so the document cannot exist
    // there.
    result.outcome =
        (errno == ENOENT || errno == ENOTDIR) ? ReadOutcome::missing : ReadOutcome::failed;
    return result;
  }
  struct stat info {};
  // The checks ask the open descriptor, not the path, so they describe the very file that is read
  // below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > maximumSize) {
    result.outcome = ReadOutcome::failed;
    return result;
  }
  Bytes bytes;
  // Room for the reported size is taken at once, so a file that does not grow needs no
  // reallocation.
  bytes.reserve(static_cast<std::size_t>(info.st_size) + 1);
  std::uint8_t chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      secureWipe(chunk, sizeof chunk);
      secureWipe(bytes.data(), bytes.size());
      result.outcome = ReadOutcome::failed;
      return result;
    }
    if (n == 0)
      break;
    // A file that grew past the limit while being read.
    if (bytes.size() + static_cast<std::size_t>(n) > maximumSize) {
      secureWipe(chunk, sizeof chunk);
      secureWipe(bytes.data(), bytes.size());
      result.outcome = ReadOutcome::failed;
      return result;
    }
    // Grow by hand so no reallocation leaves an unwiped copy of the contents behind.
    if (bytes.size() + static_cast<std::size_t>(n) > bytes.capacity()) {
      // Doubling keeps regrowth rare: 100 bytes held plus 50 new ones with too little room give
      // space for 300. The old buffer is wiped before the move assignment releases it.
      Bytes larger;
      larger.reserve((bytes.size() + static_cast<std::size_t>(n)) * 2);
      larger.assign(bytes.begin(), bytes.end());
      secureWipe(bytes.data(), bytes.size());
      bytes = std::move(larger);
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  secureWipe(chunk, sizeof chunk);
  result.outcome = ReadOutcome::read;
  result.bytes = std::move(bytes);
  return result;
}

// Walks the path from its root and creates one level at a time: "/a/b" tries "/a", then "/a/b".
void FileDocument::createFolders(const std::filesystem::path& folder) const {
  auto fail = [](int error) {
    throw FileStoreError(FileStoreError::Step::createFolder,
                         std::error_code(error, std::generic_category()));
  };
  if (int error = fault(FileStoreError::Step::createFolder))
    fail(error);
  std::filesystem::path prefix;
  for (const auto& component : folder) {
    prefix /= component;
    if (component == prefix.root_path() || component.empty())
      continue;
    // Trying mkdir first leaves no gap between a check and the creation. A folder that already
    // exists keeps its mode, since the chmod follows a successful mkdir.
    if (::mkdir(prefix.c_str(), folderMode) == 0) {
      // The exact mode, whatever the umask: the folder holds private documents.
      if (::chmod(prefix.c_str(), folderMode) != 0)
        fail(errno);
      continue;
    }
    if (errno != EEXIST)
      fail(errno);
    struct stat info {};
    // stat follows links, so a symbolic link to a folder is accepted as a level.
    if (::stat(prefix.c_str(), &info) != 0)
      fail(errno);
    if (!S_ISDIR(info.st_mode))
      fail(ENOTDIR);
  }
}

void FileDocument::replace(ByteView bytes) const {
  using Step = FileStoreError::Step;
  auto fail = [](Step step, int error) {
    throw FileStoreError(step, std::error_code(error, std::generic_category()));
  };

  // A bare file name has no parent path, and the folder must still be opened below, so the current
  // one stands in.
  const auto folder = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
  const auto name = path_.filename().string();
  createFolders(folder);

  // Creating, renaming, removing and the final flush all go through this descriptor, so they act
  // on one folder even if its path changes during the save.
  FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.get() < 0)
    fail(Step::createFolder, errno);

  if (int error = fault(Step::createTemporary))
    fail(Step::createTemporary, error);
  // The random part keeps simultaneous saves apart, and O_EXCL makes creation fail if the name is
  // taken.
  const std::string temporaryName = "." + name + "." + randomUuid();
  FileDescriptor fd(::openat(folderFd.get(), temporaryName.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, documentMode));
  if (fd.get() < 0)
    fail(Step::createTemporary, errno);

  // From here on the temporary file exists and goes away on every failure.
  try {
    // The umask can take bits away from the mode given to openat; this sets it exactly.
    if (::fchmod(fd.get(), documentMode) != 0)
      fail(Step::createTemporary, errno);
    if (int error = fault(Step::write))
      fail(Step::write, error);
    if (!writeAll(fd.get(), bytes))
      fail(Step::write, errno);
    if (int error = fault(Step::flush))
      fail(Step::flush, error);
    // Must come before the rename; otherwise a power loss could leave the document's name on a
    // file whose bytes had not reached the disk.
    if (::fsync(fd.get()) != 0)
      fail(Step::flush, errno);
    // Closed while the old document is still in place, so an error reported here stops the
    // replacement.
    if (fd.close() != 0)
      fail(Step::flush, errno);
    if (int error = fault(Step::replace))
      fail(Step::replace, error);
    if (::renameat(folderFd.get(), temporaryName.c_str(), folderFd.get(), name.c_str()) != 0) {
      fail(Step::replace, errno);
    }
  } catch (...) {
    ::unlinkat(folderFd.get(), temporaryName.c_str(), 0);
    // The exception already holds the original error, so a failing unlinkat cannot change what the
    // caller sees.
    throw;
  }
  // The new document is in place and readers see it; a failed folder flush only weakens how it
  // survives a power loss, so it is reported in the log rather than as a failed save.
  if (::fsync(folderFd.get()) != 0) {
    log().error("could not flush the folder of a saved document: errno {}", errno);
  }
}

} // namespace tamberlyn
