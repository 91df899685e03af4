/*
 * Reads tar archives through libarchive and refuses entries other than folders and regular files.
 * Extracting and inspecting share one loop: it reads a header, has a pure check split and judge
 * the path, adds the declared size to a running total, then hands the entry to a callback. The
 * extracting callback opens the parent folders by descriptor and writes the data; the inspecting
 * one collects the components and skips the data. A nullopt result means success and a string is
 * the problem, so the first refused entry ends the walk, and what landed before it stays on disk.
 */
#include "host/updater/archive_policy.h"

#include "kit/protocol/unique_fd.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

struct ArchiveFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ArchiveFree>;

constexpr std::size_t readBlockSize = 64 * 1024;

// Gives an empty pointer when libarchive cannot allocate, which both callers test before use. A
// format not enabled here, such as zip, comes back as an error by the first header read.
Reader openReader() {
  Reader reader(archive_read_new());
  if (!reader)
    return reader;
  // Only what a release is: a tar archive, plain or xz-compressed.
  archive_read_support_filter_none(reader.get());
  archive_read_support_filter_xz(reader.get());
  archive_read_support_format_tar(reader.get());
  return reader;
}

std::string readerProblem(archive* reader) {
  const char* text = archive_error_string(reader);
  return text && *text ? std::string(text) : std::string("the archive is damaged");
}

ArchiveEntryHeader headerOf(archive_entry* entry) {
  ArchiveEntryHeader header;
  // A null name becomes an empty path, which checkArchiveEntry refuses.
  const char* path = archive_entry_pathname(entry);
  header.path = path ? path : "";
  header.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  // Tested before the file type, because a tar hard link can carry a regular file's type and would
  // otherwise pass as a file.
  if (archive_entry_hardlink(entry) != nullptr) {
    header.type = ArchiveEntryType::hardLink;
    return header;
  }
  switch (archive_entry_filetype(entry)) {
  case AE_IFREG:
    header.type = ArchiveEntryType::file;
    break;
  case AE_IFDIR:
    header.type = ArchiveEntryType::folder;
    break;
  case AE_IFLNK:
    header.type = ArchiveEntryType::symbolicLink;
    break;
  default:
    header.type = ArchiveEntryType::other;
  }
  return header;
}

// The shown name of a refused entry: short, and only printable characters.
std::string shownPath(std::string_view path) {
  std::string shown;
  for (const char c : path.substr(0, 80))
    shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return shown;
}

// Opens (making it when missing) the folder `name` inside `parent`, never through a link.
UniqueFd openOrMakeFolder(int parent, const std::string& name) {
  // EEXIST is normal, since many entries share a parent. It may also mean that a file or a link
  // has the name; openat then fails on O_DIRECTORY or O_NOFOLLOW.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
    return UniqueFd();
  return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::string> writeFile(archive* reader, int folder, const std::string& name,
                                     bool executable, std::uintmax_t& budget) {
  // O_EXCL makes a second entry with the same path fail instead of replacing the first. The file
  // stays private to the owner until its content is complete.
  UniqueFd file(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file)
    return std::string("cannot write ") + name + ": " + std::strerror(errno);
  std::vector<char> buffer(readBlockSize);
  for (;;) {
    const la_ssize_t count = archive_read_data(reader, buffer.data(), buffer.size());
    if (count < 0)
      return readerProblem(reader);
    if (count == 0)
      break;
    // `budget` is shared by all files of one extraction and counts the unpacked bytes, not the
    // header's claim. Comparing before subtracting keeps the unsigned value from wrapping.
    if (static_cast<std::uintmax_t>(count) > budget)
      return std::string("the archive is larger than an update can be");
    budget -= static_cast<std::uintmax_t>(count);
    for (la_ssize_t done = 0; done < count;) {
      const auto written =
          ::write(file.get(), buffer.data() + done, static_cast<std::size_t>(count - done));
      // An interrupted write is repeated and a short one continues at `done`; a result of 0 counts
      // as failure, so the loop cannot spin.
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return std::string("cannot write ") + name + ": " + std::strerror(errno);
      done += written;
    }
  }
  // The mode is set here, whatever the header asked: no set-id bits, nothing writable by others.
  if (::fchmod(file.get(), executable ? 0755 : 0644) != 0)
    return std::string("cannot write ") + name + ": " + std::strerror(errno);
  return std::nullopt;
}

// Walks every entry of `reader` through the policy; `write` (may be empty) lands each accepted
// entry.
template <typename Write>
std::optional<std::string> walk(archive* reader, const ArchiveLimits& limits, Write write) {
  std::size_t entries = 0;
  std::uintmax_t declared = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF)
      return std::nullopt;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return readerProblem(reader);
    if (++entries > limits.entries)
      return std::string("the archive has too many entries");
    const auto header = headerOf(entry);
    const auto decision = checkArchiveEntry(header, limits);
    if (decision.problem)
      return decision.problem;
    // The cast relies on checkArchiveEntry having refused negative sizes. The total is within the
    // limit before each addition, so with the default 2 GiB limit it cannot wrap, and an oversized
    // entry is refused before its data is written.
    declared += static_cast<std::uintmax_t>(header.size);
    if (declared > limits.bytes)
      return std::string("the archive is larger than an update can be");
    if (auto problem = write(entry, header, decision.components))
      return problem;
  }
}

} // namespace

ArchiveEntryDecision checkArchiveEntry(const ArchiveEntryHeader& header,
                                       const ArchiveLimits& limits) {
  ArchiveEntryDecision decision;
  const auto refuse = [&](std::string why) {
    decision.components.clear();
    decision.problem = "entry " + shownPath(header.path) + ": " + why;
    return decision;
  };
  switch (header.type) {
  case ArchiveEntryType::folder:
  case ArchiveEntryType::file:
    break;
  case ArchiveEntryType::symbolicLink:
    return refuse("links are not allowed");
  case ArchiveEntryType::hardLink:
    return refuse("hard links are not allowed");
  case ArchiveEntryType::other:
    return refuse("only folders and regular files are allowed");
  }
  if (header.size < 0)
    return refuse("the size is damaged");
  if (header.path.empty() || header.path.size() > limits.pathLength)
    return refuse("the name is empty or too long");
  if (header.path.front() == '/')
    return refuse("absolute paths are not allowed");
  // For example, "./App//Contents/" gives the components "App" and "Contents"; the "." and the
  // empty piece are dropped.
  std::string_view rest = header.path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty() || piece == ".")
      continue;
    if (piece == "..")
      return refuse("\"..\" is not allowed");
    decision.components.emplace_back(piece);
  }
  // A path such as "./" names the destination itself and is refused. An accepted entry therefore
  // has at least one component, which extractArchive needs for `components.size() - 1` and
  // `components.back()`.
  if (decision.components.empty())
    return refuse("the name is empty");
  if (decision.components.size() > limits.depth)
    return refuse("the path is too deep");
  return decision;
}

std::optional<std::string> extractArchive(const std::filesystem::path& archivePath,
                                          const std::filesystem::path& destination,
                                          const ArchiveLimits& limits) {
  UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root)
    return std::string("cannot open the unpacking folder: ") + std::strerror(errno);
  UniqueFd source(::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!source || ::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::string("cannot open the archive");
  // Declared after `source`, so the reader is freed before the descriptor it reads from is closed.
  Reader reader = openReader();
  if (!reader || archive_read_open_fd(reader.get(), source.get(), readBlockSize) != ARCHIVE_OK)
    return reader ? readerProblem(reader.get()) : std::string("cannot read the archive");
  std::uintmax_t budget = limits.bytes;
  return walk(reader.get(), limits,
              [&](archive_entry* entry, const ArchiveEntryHeader& header,
                  const std::vector<std::string>& components) -> std::optional<std::string> {
                // Each folder on the way is opened without following links, so an entry can only
                // ever land inside `destination`.
                UniqueFd folder(::dup(root.get()));
                // The last component of a file is its own name, so "App/tool" needs one folder as
                // a file entry but two as a folder entry.
                const std::size_t parents = header.type == ArchiveEntryType::folder
                                                ? components.size()
                                                : components.size() - 1;
                for (std::size_t i = 0; i < parents && folder; ++i)
                  folder = openOrMakeFolder(folder.get(), components[i]);
                if (!folder)
                  return "entry " + shownPath(header.path) + ": cannot make its folder";
                if (header.type == ArchiveEntryType::folder)
                  return std::nullopt;
                // An execute bit for owner, group or others is enough: 0700 lands as 0755, and
                // 0640 as 0644.
                const bool executable = (archive_entry_perm(entry) & 0111) != 0;
                return writeFile(reader.get(), folder.get(), components.back(), executable, budget);
              });
}

std::optional<std::string> inspectArchive(ByteView archiveBytes, const ArchiveLimits& limits,
                                          std::vector<std::vector<std::string>>* accepted) {
  Reader reader = openReader();
  if (!reader || archive_read_open_memory(reader.get(), archiveBytes.data(), archiveBytes.size()) !=
                     ARCHIVE_OK)
    return reader ? readerProblem(reader.get()) : std::string("cannot read the archive");
  return walk(reader.get(), limits,
              [&](archive_entry*, const ArchiveEntryHeader&,
                  const std::vector<std::string>& components) -> std::optional<std::string> {
                // Filled as the walk goes, so after a problem it still holds the entries accepted
                // before it.
                if (accepted)
                  accepted->push_back(components);
                // Skipping reads past the data, so damage inside an entry is reported here; the
                // size limit covers only declared sizes on this path.
                if (archive_read_data_skip(reader.get()) != ARCHIVE_OK)
                  return readerProblem(reader.get());
                return std::nullopt;
              });
}

} // namespace tamberlyn
