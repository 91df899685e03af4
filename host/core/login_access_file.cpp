/*
 * Encodes and decodes the access file as JSON and reads it from disk only after checking who could
 * have written it. readAccessFile runs the chain: readProtectedFile opens the folder, then the
 * file inside it, checks both through their descriptors and returns the bytes, which
 * decodeAccessFile turns into an AccessFile. Each stage gives nothing on failure, so a partly read
 * or partly decoded list never reaches the caller.
 */
#include "host/core/login_access_file.h"

#include "host/core/roles.h"
#include "kit/protocol/json.h"
#include "kit/runtime/log.h"
#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn::LoginAccess {
namespace {

// Many paired devices fit in far less; a larger file is not one the helper wrote.
constexpr std::size_t maximumAccessFileSize = 1024 * 1024;

const Log& log() {
  return loginAccessLog();
}

// Owns one file descriptor and closes it on every return path; copying is off because two owners
// would close the same number twice.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

bool isProtected(const struct stat& info, uid_t owner) {
  return info.st_uid == owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

std::filesystem::path accessFilePath() {
  return helperSupportDirectory() / accessFileName;
}

std::optional<std::string> readProtectedFile(const std::filesystem::path& path, uid_t owner,
                                             std::size_t maximumSize) {
  const auto folderPath =
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  Descriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || !isProtected(info, owner))
    return std::nullopt;
  // Opened relative to the checked folder, so the folder cannot be swapped in between.
  Descriptor file(::openat(folder.get(), path.filename().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // fstat looks at the file already opened, so a later rename cannot change what was checked.
  // O_NONBLOCK keeps the open from waiting on a FIFO, which S_ISREG then rejects.
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !isProtected(info, owner) || static_cast<std::uintmax_t>(info.st_size) > maximumSize)
    return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is checked again on what was really read; text
    // passes it by at most one buffer.
    if (text.size() > maximumSize)
      return std::nullopt;
  }
}

std::optional<Bytes> encodeAccessFile(const AccessFile& file) {
  try {
    Json object = Json::object();
    writeMember(object, "hostID", file.hostID);
    writeMember(object, "hostName", file.hostName);
    Json devices = Json::array();
    for (const auto& device : file.devices)
      devices.push_back(JsonCoding<TrustedDevice>::encode(device));
    object["devices"] = std::move(devices);
    return writeJson(object);
  } catch (const JsonEncodeError&) {
    return std::nullopt;
  }
}

std::optional<AccessFile> decodeAccessFile(std::string_view text) {
  try {
    const Json value = parseJson(asBytes(text));
    const Json& object = requireObject(value, "access file");
    AccessFile file;
    file.hostID = readMember<std::string>(object, "hostID");
    file.hostName = readMember<std::string>(object, "hostName");
    const Json* devices = findMember(object, "devices");
    // A missing or non-array member rejects the whole file, while an empty array is a valid list
    // of no devices.
    if (devices == nullptr || !devices->is_array())
      return std::nullopt;
    for (const auto& device : *devices)
      file.devices.push_back(JsonCoding<TrustedDevice>::decode(device));
    return file;
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

std::optional<AccessFile> readAccessFile(const std::filesystem::path& path, uid_t owner) {
  struct stat info {};
  // lstat does not follow a link, so a dangling one is not taken for a missing file: it goes on to
  // be refused and logged. Among the failures, only ENOENT returns without a log line.
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT)
    return std::nullopt;
  const auto text = readProtectedFile(path, owner, maximumAccessFileSize);
  if (!text) {
    log().error("access file ignored: not a protected regular file");
    return std::nullopt;
  }
  auto file = decodeAccessFile(*text);
  if (!file)
    log().error("access file ignored: it does not decode");
  return file;
}

} // namespace tamberlyn::LoginAccess
