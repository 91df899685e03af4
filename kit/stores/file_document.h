#pragma once
// One document in one file, read whole and replaced atomically. Replacing writes a private
// temporary file in the same folder, flushes it to the disk and renames it over the document, so
// readers see the old bytes or the new ones, never a partial file; the temporary file, which may
// hold secrets, is removed on every failure path.
#include "kit/runtime/bytes.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tamberlyn {

// Why a save failed: the step and the system's error.
class FileStoreError : public std::runtime_error {
public:
  enum class Step { createFolder, createTemporary, write, flush, replace };

  FileStoreError(Step step, std::error_code code);
  Step step() const { return step_; }
  const std::error_code& code() const { return code_; }

private:
  Step step_;
  std::error_code code_;
};

class FileDocument {
public:
  // Returns an errno value to make `step` fail as the system would, or 0 to let it run. Lets
  // tests reach failure paths that permissions cannot (tests run as root).
  using FaultHook = std::function<int(FileStoreError::Step step)>;

  enum class ReadOutcome { missing, failed, read };
  struct ReadResult {
    ReadOutcome outcome = ReadOutcome::missing;
    Bytes bytes; // the whole file when `read`
  };

  // Far beyond any document kept this way (a list of paired devices takes a few KiB); a larger
  // file is not ours and is never read into memory.
  static constexpr std::size_t maximumSize = 16 * 1024 * 1024;

  explicit FileDocument(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  // Whether something exists at the path (following symbolic links).
  bool exists() const;
  // A missing file (or a missing folder on the way) is `missing`; any other error, and a file
  // larger than `maximumSize`, is `failed`.
  ReadResult read() const;
  // Creates missing folders (0700), then replaces the document with `bytes` (0600). Throws
  // FileStoreError; the previous document is untouched and no temporary file is left behind.
  void replace(ByteView bytes) const;

  void setFaultHook(FaultHook hook) { faultHook_ = std::move(hook); }

private:
  int fault(FileStoreError::Step step) const { return faultHook_ ? faultHook_(step) : 0; }
  void createFolders(const std::filesystem::path& folder) const;

  std::filesystem::path path_;
  FaultHook faultHook_;
};

} // namespace tamberlyn
