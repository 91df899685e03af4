#include "kit/protocol/file_receiving.h"

#include "kit/protocol/control_message.h"
#include "kit/protocol/file_names.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tamberlyn {

namespace {

constexpr std::string_view partialPrefix = ".";
constexpr std::string_view partialSuffix = ".tamberlyn-partial";
// The downloading application, in the freedesktop.org extended-attribute convention; the
// file's 0644 mode (no execute bits) is what keeps it from being run by accident.
constexpr const char* quarantineAttribute = "user.xdg.publisher";
constexpr std::string_view quarantineAgent = "Tamberlyn";
constexpr std::string_view stoppedSendingText = "The other side stopped sending.";
constexpr mode_t partialMode = 0600;
constexpr mode_t finishedMode = 0644;
// Numbered names tried before giving up on a folder that seems to hold them all.
constexpr std::uint64_t maxNameNumber = 100'000;

[[noreturn]] void throwErrno() {
  throw std::system_error(errno, std::generic_category());
}

bool entryExists(int folderFd, const std::string& name) {
  struct stat info {};
  return ::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

std::string candidateName(const std::string& name, std::uint64_t number) {
  return number == 1 ? name : FileNames::numberedName(name, number);
}

// The first free candidate from `number` on; returns it with its number.
std::pair<std::string, std::uint64_t> freeNameAt(int folderFd, const std::string& name,
                                                 std::uint64_t number) {
  for (; number <= maxNameNumber; ++number) {
    std::string candidate = candidateName(name, number);
    if (!entryExists(folderFd, candidate)) {
      return {std::move(candidate), number};
    }
  }
  throw std::system_error(EEXIST, std::generic_category());
}

// Moves `from` to `to` inside one folder; false when `to` exists. Never replaces a file.
bool moveWithoutReplacing(int folderFd, const std::string& from, const std::string& to) {
  if (::renameat2(folderFd, from.c_str(), folderFd, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    throwErrno();
  }
  // File systems without RENAME_NOREPLACE: a hard link also refuses an existing name.
  if (::linkat(folderFd, from.c_str(), folderFd, to.c_str(), 0) != 0) {
    if (errno == EEXIST) {
      return false;
    }
    throwErrno();
  }
  ::unlinkat(folderFd, from.c_str(), 0);
  return true;
}

UniqueFd openFolder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    throwErrno();
  }
  return fd;
}

} // namespace

std::optional<std::int64_t> volumeFreeSpace(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) {
    return std::nullopt;
  }
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t blocks = info.f_bavail;
  const std::uint64_t blockSize = info.f_frsize;
  if (blockSize != 0 && blocks > largest / blockSize) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(blocks * blockSize);
}

IncomingFile::IncomingFile(FileOffer offer, std::filesystem::path folder,
                           const FreeSpaceFunction& freeSpace, std::int64_t promised,
                           FaultHook fault)
    : offer_(std::move(offer)), fault_(std::move(fault)), folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  if (!Uuid::parse(offer_.id)) {
    throw std::invalid_argument("file transfer id is not a UUID");
  }
  // The id is 36 characters of hex digits and hyphens, so this is one plain entry.
  partialName_ = std::string(partialPrefix) + offer_.id + std::string(partialSuffix);
  if (offer_.size < 0) {
    throw FileTransferError(FileTransferError::tooLarge);
  }
  if (freeSpace) {
    const auto available = freeSpace(folder_);
    // Left after the reserve and what the other transfers still write; compared without
    // overflow, as every size here may come from the other side.
    if (available && *available > 0) {
      const std::int64_t left = *available - reservedSpace;
      if (promised > left || left - promised < offer_.size) {
        throw FileTransferError(FileTransferError::notEnoughSpace);
      }
    }
  }
  folderFd_ = openFolder(folder_);
  checkFault(DiskStep::create);
  // A leftover of an earlier transfer is replaced; whatever sits there (even a link) is removed,
  // never followed, and the new file is created exclusively.
  ::unlinkat(folderFd_.get(), partialName_.c_str(), 0);
  file_.reset(::openat(folderFd_.get(), partialName_.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, partialMode));
  if (!file_) {
    throwErrno();
  }
}

IncomingFile::~IncomingFile() {
  cancel();
}

void IncomingFile::checkFault(DiskStep step) const {
  if (!fault_) {
    return;
  }
  if (const int error = fault_(step)) {
    throw std::system_error(error, std::generic_category());
  }
}

double IncomingFile::fraction() const {
  if (offer_.size <= 0) {
    return 1;
  }
  return static_cast<double>(received_) / static_cast<double>(offer_.size);
}

void IncomingFile::write(std::int64_t offset, ByteView data) {
  if (offset != received_) {
    throw FileTransferError(FileTransferError::outOfOrder);
  }
  if (data.size() > static_cast<std::uint64_t>(offer_.size - received_)) {
    throw FileTransferError(FileTransferError::tooLarge);
  }
  if (file_) {
    checkFault(DiskStep::write);
    std::size_t written = 0;
    while (written < data.size()) {
      const ssize_t result = ::write(file_.get(), data.data() + written, data.size() - written);
      if (result < 0) {
        if (errno == EINTR) {
          continue;
        }
        // Whatever part did land is beyond `received`; the next write would be out of order.
        throwErrno();
      }
      written += static_cast<std::size_t>(result);
    }
  }
  received_ += static_cast<std::int64_t>(data.size());
}

std::filesystem::path IncomingFile::finish() {
  if (received_ != offer_.size) {
    throw FileTransferError(FileTransferError::incomplete);
  }
  if (file_) {
    // Mode and mark go on through the open descriptor, never by path; failures are ignored,
    // and a file system without extended attributes still receives the file.
    ::fchmod(file_.get(), finishedMode);
    ::fsetxattr(file_.get(), quarantineAttribute, quarantineAgent.data(), quarantineAgent.size(),
                0);
    checkFault(DiskStep::flush);
    if (::fsync(file_.get()) != 0) {
      throwErrno();
    }
    if (::close(file_.release()) != 0 && errno != EINTR) {
      throwErrno();
    }
  }
  const std::string name = FileNames::safeName(offer_.name);
  if (!FileNames::isPlainEntryName(name)) {
    throw std::system_error(EINVAL, std::generic_category());
  }
  std::uint64_t number = 1;
  while (true) {
    auto [candidate, used] = freeNameAt(folderFd_.get(), name, number);
    if (beforeMove) {
      beforeMove(candidate);
    }
    checkFault(DiskStep::move);
    if (moveWithoutReplacing(folderFd_.get(), partialName_, candidate)) {
      settled_ = true;
      ::fsync(folderFd_.get());
      return folder_ / candidate;
    }
    number = used + 1;
  }
}

void IncomingFile::cancel() noexcept {
  file_.reset();
  if (!settled_ && folderFd_) {
    ::unlinkat(folderFd_.get(), partialName_.c_str(), 0);
  }
  settled_ = true;
}

std::string IncomingFile::safeName(std::string_view name) {
  return FileNames::safeName(name);
}

std::filesystem::path IncomingFile::freeName(std::string_view name,
                                             const std::filesystem::path& folder) {
  const std::string entry(name);
  if (!FileNames::isPlainEntryName(entry)) {
    throw std::invalid_argument("not a plain file name");
  }
  const UniqueFd folderFd = openFolder(folder);
  return folder / freeNameAt(folderFd.get(), entry, 1).first;
}

FileReceiver::FileReceiver(std::filesystem::path folder, FreeSpaceFunction freeSpace)
    : folder_(std::move(folder)), freeSpace_(std::move(freeSpace)) {}

FileReceiver::~FileReceiver() {
  cancelAll();
}

std::unique_ptr<IncomingFile> FileReceiver::take(const Key& key) {
  const auto found = files_.find(key);
  if (found == files_.end()) {
    return nullptr;
  }
  auto file = std::move(found->second);
  files_.erase(found);
  return file;
}

void FileReceiver::fail(const FileOffer& offer, const std::string& message) {
  if (onFailed) {
    onFailed(offer, message);
  }
}

bool FileReceiver::handle(const ControlMessage& message) {
  if (const auto* start = message.get<ControlMessage::FileStart>()) {
    handleStart(start->value);
  } else if (const auto* end = message.get<ControlMessage::FileEnd>()) {
    handleEnd(end->id);
  } else if (const auto* cancel = message.get<ControlMessage::FileCancel>()) {
    handleCancel(cancel->id, cancel->reason);
  } else {
    return false;
  }
  return true;
}

void FileReceiver::handleStart(const FileOffer& offer) {
  const auto id = Uuid::parse(offer.id);
  if (!id) {
    return;
  }
  if (files_.size() >= maxAtOnce) {
    fail(offer, std::string(FileTransferError::description(FileTransferError::tooMany)));
    return;
  }
  // A second start for a transfer under way ends the first one properly, so its partial file
  // (named after the id as it was sent) never stays behind.
  if (auto previous = take(id->bytes)) {
    const FileOffer previousOffer = previous->offer();
    previous->cancel();
    fail(previousOffer, std::string(FileTransferError::description(FileTransferError::incomplete)));
  }
  // The bytes the transfers under way have yet to write are spoken for.
  std::int64_t promised = 0;
  for (const auto& [key, other] : files_) {
    const std::int64_t remaining = other->remaining();
    promised = remaining > std::numeric_limits<std::int64_t>::max() - promised
                   ? std::numeric_limits<std::int64_t>::max()
                   : promised + remaining;
  }
  std::unique_ptr<IncomingFile> file;
  try {
    file = std::make_unique<IncomingFile>(offer, folder_, freeSpace_, promised, fault_);
  } catch (const std::exception& error) {
    fail(offer, fileErrorDescription(error));
    return;
  }
  files_[id->bytes] = std::move(file);
  if (onProgress) {
    onProgress(offer, 0);
  }
}

void FileReceiver::handleEnd(std::string_view id) {
  const auto uuid = Uuid::parse(id);
  if (!uuid) {
    return;
  }
  auto file = take(uuid->bytes);
  if (!file) {
    return;
  }
  const FileOffer offer = file->offer();
  std::filesystem::path location;
  try {
    location = file->finish();
  } catch (const std::exception& error) {
    file->cancel();
    fail(offer, fileErrorDescription(error));
    return;
  }
  file.reset();
  if (onReceived) {
    onReceived(offer, location);
  }
}

void FileReceiver::handleCancel(std::string_view id, const std::optional<std::string>& reason) {
  const auto uuid = Uuid::parse(id);
  if (!uuid) {
    return;
  }
  auto file = take(uuid->bytes);
  if (!file) {
    return;
  }
  const FileOffer offer = file->offer();
  file->cancel();
  file.reset();
  fail(offer, reason ? *reason : std::string(stoppedSendingText));
}

void FileReceiver::handleData(ByteView payload) {
  const auto chunk = FileChunk::decode(payload);
  if (!chunk) {
    return;
  }
  const auto found = files_.find(chunk->id.bytes);
  if (found == files_.end()) {
    return;
  }
  IncomingFile& file = *found->second;
  try {
    file.write(chunk->offset, chunk->data);
  } catch (const std::exception& error) {
    auto failed = take(chunk->id.bytes);
    const FileOffer offer = failed->offer();
    failed->cancel();
    failed.reset();
    fail(offer, fileErrorDescription(error));
    return;
  }
  if (onProgress) {
    const FileOffer offer = file.offer();
    onProgress(offer, file.received());
  }
}

void FileReceiver::cancelAll() {
  auto files = std::move(files_);
  files_.clear();
  for (auto& [key, file] : files) {
    file->cancel();
  }
}

} // namespace tamberlyn
