#include "platform/linux/wtmp_last_user.h"

#include "kit/protocol/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

namespace tamberlyn {
namespace {

// Person accounts start here on Debian (login.defs UID_MIN) and end below the ids kept for
// containers and "nobody".
constexpr uid_t firstPersonUid = 1000;
constexpr uid_t lastPersonUid = 59999;
// Records read per step from the end, and how far back a search goes at most (about 40 000
// logins), so a huge file never holds the caller up for long.
constexpr std::size_t recordsPerRead = 256;
constexpr off_t searchLimit = 16 * 1024 * 1024;

bool readFully(int fd, void* buffer, std::size_t size, off_t at) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, size, at);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

} // namespace

bool isPersonAccount(std::string_view name) {
  const std::string copy(name);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(copy.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  return found->pw_uid >= firstPersonUid && found->pw_uid <= lastPersonUid;
}

std::optional<std::string> lastUserFromWtmp(const WtmpLastUserOptions& options) {
  const UniqueFd file(::open(options.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  constexpr auto recordSize = static_cast<off_t>(sizeof(utmp));
  // A record cut short at the end (a write under way) is left out.
  const off_t end = info.st_size - info.st_size % recordSize;
  const off_t stop = std::max<off_t>(0, end - searchLimit);
  std::vector<utmp> records(recordsPerRead);
  for (off_t upTo = end; upTo > stop;) {
    const off_t from = std::max(stop, upTo - recordSize * static_cast<off_t>(recordsPerRead));
    const auto count = static_cast<std::size_t>((upTo - from) / recordSize);
    if (!readFully(file.get(), records.data(), count * sizeof(utmp), from))
      return std::nullopt;
    for (std::size_t i = count; i-- > 0;) {
      const utmp& record = records[i];
      if (record.ut_type != USER_PROCESS)
        continue;
      const std::string name(record.ut_user, ::strnlen(record.ut_user, sizeof record.ut_user));
      if (!name.empty() && options.isPerson && options.isPerson(name))
        return name;
    }
    upTo = from;
  }
  return std::nullopt;
}

} // namespace tamberlyn
