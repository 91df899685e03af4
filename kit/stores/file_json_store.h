#pragma once
// One JSON value kept as one document in one file. The store knows only where the document
// lives; it never caches the value, so every load reads the file again.
#include "kit/stores/file_document.h"
#include "kit/stores/stored_value_coding.h"
#include "platform/paths.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace tamberlyn {

template <typename T> class FileJSONStore {
public:
  explicit FileJSONStore(std::filesystem::path url) : document_(std::move(url)) {}
  // The file `name` in the folder `applicationSupportFolder` of the user's Application Support.
  FileJSONStore(std::string_view applicationSupportFolder, std::string_view name,
                const Paths& paths = Paths::current())
      : document_(paths.userApplicationSupport() / applicationSupportFolder / name) {}

  FileJSONStore(const FileJSONStore&) = delete;
  FileJSONStore& operator=(const FileJSONStore&) = delete;

  const std::filesystem::path& url() const { return document_.path(); }
  // True after the last `load` found the file but could not read or decode it.
  bool lastLoadFailed() const { return lastLoadFailed_; }

  bool exists() const { return document_.exists(); }

  // The stored value; nothing for a first start (no file) and for a file that cannot be read or
  // decoded, which sets `lastLoadFailed` and leaves the file as it is. Never throws.
  std::optional<T> load() {
    lastLoadFailed_ = false;
    auto result = document_.read();
    if (result.outcome == FileDocument::ReadOutcome::missing)
      return std::nullopt;
    if (result.outcome == FileDocument::ReadOutcome::failed) {
      lastLoadFailed_ = true;
      return std::nullopt;
    }
    std::optional<T> value;
    try {
      value = decodeStoredValue<T>(result.bytes);
    } catch (const std::exception&) {
      lastLoadFailed_ = true;
    }
    secureWipe(result.bytes.data(), result.bytes.size());
    return value;
  }

  // Replaces the document in one step. Throws FileStoreError or JsonEncodeError; on failure the
  // previous document stays as it was.
  void save(const T& value) {
    Bytes bytes;
    try {
      bytes = encodeStoredValue(value);
      document_.replace(bytes);
    } catch (...) {
      secureWipe(bytes.data(), bytes.size());
      throw;
    }
    secureWipe(bytes.data(), bytes.size());
    lastLoadFailed_ = false;
  }

  // Test seam: makes a step of `save` fail (see FileDocument::FaultHook).
  void setFaultHook(FileDocument::FaultHook hook) { document_.setFaultHook(std::move(hook)); }

private:
  FileDocument document_;
  bool lastLoadFailed_ = false;
};

} // namespace tamberlyn
