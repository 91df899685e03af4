#pragma once
// A fresh folder under the system's temporary directory, deleted with everything in it.
#include "kit/runtime/bytes.h"

#include <filesystem>
#include <set>
#include <string>

namespace tamberlyn::testing {

class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Names of the entries directly inside `folder` (hidden ones included).
  static std::set<std::string> entries(const std::filesystem::path& folder);
  std::set<std::string> entries() const { return entries(path_); }

  static void writeFile(const std::filesystem::path& file, ByteView contents);
  static Bytes readFile(const std::filesystem::path& file);

private:
  std::filesystem::path path_;
};

// Deterministic, non-repeating test contents.
Bytes patternBytes(std::size_t size, std::uint32_t seed = 1);

} // namespace tamberlyn::testing
