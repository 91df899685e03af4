#pragma once
// Releases made in the test: a bundle with its description and a stand-in program, signed by a
// key made in the test, packed as a tar.xz through libarchive; and archives with entries of any
// kind, for the refusals.
#include "kit/runtime/bytes.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tamberlyn::testing {

// A bundle folder at `bundle`: "Info.json" with `version` and `build`, a program "tamberlyn-host"
// that appends `marker` and its environment to `markerFile` (when given), and a resource.
void makeBundle(const std::filesystem::path& bundle, const std::string& version,
                const std::string& build, const std::filesystem::path& markerFile = {},
                const std::string& marker = {});

// One raw archive entry.
struct RawEntry {
  enum class Kind { file, folder, symbolicLink, hardLink, fifo };
  std::string path;
  Kind kind = Kind::file;
  std::string contents; // a file's bytes, or a link's target
  unsigned mode = 0644;
};

// Packs the tree at `root` (its top entry keeps its name) followed by `extra`, xz-compressed
// unless `compress` is false.
Bytes packTree(const std::filesystem::path& root, const std::vector<RawEntry>& extra = {},
               bool compress = true);
Bytes packEntries(const std::vector<RawEntry>& entries, bool compress = true);

// The lower-case hexadecimal SHA-256 of `data`.
std::string sha256Hex(ByteView data);

} // namespace tamberlyn::testing
