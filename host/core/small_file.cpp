/*
 * Reads a small file whole into memory, by path or by name inside an open folder. Both ways only
 * open the file and leave the checks and the reading to `readWhole`.
 */
#include "host/core/small_file.h"

#include "kit/protocol/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

std::optional<std::string> readWhole(const UniqueFd& fd, std::uintmax_t limit) {
  struct stat info {};
  // Checks the open descriptor, not the path, so a file swapped in after the open changes nothing;
  // the size is tested before the buffer is allocated.
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > limit)
    return std::nullopt;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const auto count = ::read(fd.get(), text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR)
      continue;
    // End of file here means the file shrank after `fstat`: a partial text is never returned.
    if (count <= 0)
      return std::nullopt;
    done += static_cast<std::size_t>(count);
  }
  return text;
}

} // namespace

std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path,
                                                std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular-file test then
  // refuses it.
  return readWhole(UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)),
                   limit);
}

std::optional<std::string> readSmallRegularFileAt(int folder, const char* name, std::size_t limit) {
  return readWhole(UniqueFd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)),
                   limit);
}

} // namespace tamberlyn
