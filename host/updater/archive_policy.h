#pragma once
// Unpacking a downloaded release. The feed is not signed, so the archive is read before the
// signature of what it holds can be checked: whatever its headers say, only folders and regular
// files land, only below the folder given, never through a link, with no owner or set-id bits, and
// no more entries and bytes than a real bundle holds. Every write goes through descriptors opened
// without following links, relative to the destination folder; nothing depends on the process's
// current folder.
#include "kit/runtime/bytes.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

struct ArchiveLimits {
  std::size_t entries = 100'000;
  std::uintmax_t bytes = 2ull * 1024 * 1024 * 1024;
  std::size_t pathLength = 4096;
  std::size_t depth = 64;
};

// What an entry's header says of it.
enum class ArchiveEntryType { folder, file, symbolicLink, hardLink, other };

struct ArchiveEntryHeader {
  std::string path;
  ArchiveEntryType type = ArchiveEntryType::other;
  std::int64_t size = 0;
};

// The entry's path as components below the destination ("." and empty components dropped), or
// why it is refused: an absolute path, "..", a link, a device, a FIFO, a socket, a negative size,
// a path too long or too deep. Pure.
struct ArchiveEntryDecision {
  std::vector<std::string> components;
  std::optional<std::string> problem;
};
ArchiveEntryDecision checkArchiveEntry(const ArchiveEntryHeader& header,
                                       const ArchiveLimits& limits);

// Unpacks the tar archive (plain or xz-compressed) at `archive` into the existing, empty folder
// `destination`. Nothing on success, else the problem; what was written stays for the caller to
// remove with the folder.
[[nodiscard]] std::optional<std::string> extractArchive(const std::filesystem::path& archive,
                                                        const std::filesystem::path& destination,
                                                        const ArchiveLimits& limits = {});

// Reads an archive held in memory through the same policy without writing anything; nothing when
// every entry passes, else the problem. The accepted entries' components go to `accepted`.
std::optional<std::string> inspectArchive(ByteView archive, const ArchiveLimits& limits,
                                          std::vector<std::vector<std::string>>* accepted);

} // namespace tamberlyn
