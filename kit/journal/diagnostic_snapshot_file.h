#pragma once
// The journal's handle on its private folder. The folder holds at most three names, all owned by
// the user: "journal.lock" (empty; carries an exclusive lock for as long as the handle lives),
// "journal.bin" (the sealed archive) and "journal.next" (the archive being written). Every name
// is opened relative to the folder's descriptor without following links; sizes are bounded before
// anything is read; a write goes to "journal.next", reaches the disk and only then replaces
// "journal.bin", so a crash at any point leaves the previous archive readable. Anything unexpected
// is refused, never repaired.
//
// A handle is used from one serial queue at a time and takes no lock of its own.
#include "kit/journal/diagnostic_archive.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace tamberlyn {

enum class DiagnosticFileError { unavailable, unsafePath, busy, tooLarge };

class DiagnosticFileException : public std::exception {
public:
  explicit DiagnosticFileException(DiagnosticFileError error) : error_(error) {}
  DiagnosticFileError error() const { return error_; }
  const char* what() const noexcept override;

private:
  DiagnosticFileError error_;
};

namespace diagnostic_files {
inline constexpr std::string_view lockName = "journal.lock";
inline constexpr std::string_view archiveName = "journal.bin";
inline constexpr std::string_view nextName = "journal.next";
inline constexpr std::int64_t maxLockBytes = 4096;
inline constexpr std::int64_t maxFileBytes = 2'097'152;
inline constexpr std::int64_t maxTotalBytes = 5'242'880;
inline constexpr std::size_t maxBytesPerCall = 16'384;
// Entries older than this, in seconds before now, are dropped.
inline constexpr double retentionSeconds = 86'400.0;
} // namespace diagnostic_files

class DiagnosticSnapshotFile {
public:
  struct EntryStatus {
    std::int64_t size;
    dev_t device;
    ino_t inode;
  };

  // Opens or creates `directory` (and a missing parent, 0700), takes the lock, checks the contents
  // and removes a leftover "journal.next". Throws DiagnosticFileException: `unsafePath` as root or
  // for anything that is not as it must be, `busy` while another handle holds the lock.
  explicit DiagnosticSnapshotFile(const std::filesystem::path& directory);
  ~DiagnosticSnapshotFile();
  DiagnosticSnapshotFile(const DiagnosticSnapshotFile&) = delete;
  DiagnosticSnapshotFile& operator=(const DiagnosticSnapshotFile&) = delete;

  // Verifies that only the three names exist, each a regular file of the user within its size,
  // and that "journal.lock" is still the very file this handle locked.
  void checkDirectory() const;
  // Size and identity of one file, or nothing when it does not exist.
  std::optional<EntryStatus> entryStatus(std::string_view name) const;

  // The stored entries still within the retention window; when any expired, the archive is
  // rewritten without them. Throws DiagnosticFileException or DiagnosticArchiveException.
  DiagnosticEntries read(const DiagnosticJournalKey& key, double now);
  // Replaces the archive with `entries` (expired ones left out). Throws as `read`.
  void write(const DiagnosticEntries& entries, const DiagnosticJournalKey& key, double now);

  // Test points inside `write`: after the temporary file was written and synced, and before each
  // piece (with its offset). A hook that throws fails the write as `unavailable`.
  std::function<void()> afterTemporaryWrite;
  std::function<void(std::int64_t offset)> beforeWriteChunk;

private:
  void closeAll();
  void removeLeftover() const;

  int directoryFD_ = -1;
  int lockFD_ = -1;
};

} // namespace tamberlyn
