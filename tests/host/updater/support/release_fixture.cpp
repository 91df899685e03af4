/*
 * Makes the material for updater tests: a bundle folder on disk, archives in memory and SHA-256
 * digests. A tree is first flattened into a list of raw entries, the extra entries are added
 * behind it, and the list is then written one by one through libarchive, whose output callback
 * collects the bytes. Entry paths, kinds and modes are passed on unchecked, so a test can pack
 * entries that an extractor has to refuse.
 */
#include "tests/host/updater/support/release_fixture.h"

#include "tests/support/temp_folder.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>

namespace tamberlyn::testing {

namespace fs = std::filesystem;

namespace {

// libarchive's writer is an opaque type that plain delete can't release, so the unique_ptr in
// packEntries needs this.
struct WriterFree {
  void operator()(archive* writer) const { archive_write_free(writer); }
};

// libarchive calls this with each block of output. The context is the Bytes that packEntries gave
// to archive_write_open, and the cast must match that type. Returning the full length reports the
// whole block as taken.
la_ssize_t append(archive*, void* context, const void* data, size_t length) {
  auto* out = static_cast<Bytes*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + length);
  return static_cast<la_ssize_t>(length);
}

void writeEntry(archive* writer, const RawEntry& raw) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, raw.path.c_str());
  archive_entry_set_perm(entry, raw.mode);
  // A constant time keeps the clock out of the packed bytes.
  archive_entry_set_mtime(entry, 1'700'000'000, 0);
  switch (raw.kind) {
  case RawEntry::Kind::file:
    archive_entry_set_filetype(entry, AE_IFREG);
    // A tar header comes before the data and states its size, so the size has to be set before the
    // header is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(raw.contents.size()));
    break;
  case RawEntry::Kind::folder:
    archive_entry_set_filetype(entry, AE_IFDIR);
    break;
  case RawEntry::Kind::symbolicLink:
    archive_entry_set_filetype(entry, AE_IFLNK);
    archive_entry_set_symlink(entry, raw.contents.c_str());
    break;
  case RawEntry::Kind::hardLink:
    // A hard link is a regular file entry with a link target; it gets no size and no data of its
    // own.
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_hardlink(entry, raw.contents.c_str());
    break;
  case RawEntry::Kind::fifo:
    archive_entry_set_filetype(entry, AE_IFIFO);
    break;
  }
  if (archive_write_header(writer, entry) != ARCHIVE_OK)
    throw std::runtime_error(std::string("archive header: ") + archive_error_string(writer));
  // Only files have a body. A link's contents already went into the header as its target.
  if (raw.kind == RawEntry::Kind::file && !raw.contents.empty())
    archive_write_data(writer, raw.contents.data(), raw.contents.size());
  archive_entry_free(entry);
}

// Lists a folder before what it contains. `root` is the place on disk and `name` the path inside
// the archive, so a child "Info.json" of "Tamberlyn Host" becomes "Tamberlyn Host/Info.json"
// wherever the tree lies.
void treeEntries(const fs::path& root, const fs::path& name, std::vector<RawEntry>& out) {
  out.push_back({name.generic_string(), RawEntry::Kind::folder, {}, 0755});
  std::vector<fs::directory_entry> children(fs::directory_iterator(root), {});
  // Directory iteration has no fixed order; sorting makes the entry order repeatable.
  std::sort(children.begin(), children.end());
  for (const auto& child : children) {
    const auto childName = name / child.path().filename();
    if (child.is_directory()) {
      treeEntries(child.path(), childName, out);
      continue;
    }
    const auto bytes = TempFolder::readFile(child.path());
    const auto perms = fs::status(child.path()).permissions();
    // The owner's execute bit alone decides between 0755 and 0644; other permission bits are not
    // carried over.
    const bool executable = (perms & fs::perms::owner_exec) != fs::perms::none;
    out.push_back({childName.generic_string(), RawEntry::Kind::file,
                   std::string(bytes.begin(), bytes.end()), executable ? 0755u : 0644u});
  }
}

} // namespace

void makeBundle(const fs::path& bundle, const std::string& version, const std::string& build,
                const fs::path& markerFile, const std::string& marker) {
  fs::create_directories(bundle / "Resources");
  // Both values go into the JSON unescaped, so they must not contain quotes or backslashes.
  std::ofstream(bundle / "Info.json") << R"({"CFBundleShortVersionString": ")" << version
                                      << R"(", "CFBundleVersion": ")" << build << R"("})";
  std::ofstream(bundle / "Resources" / "notes.txt") << "Release " << version << "\n";
  std::ofstream program(bundle / "tamberlyn-host");
  program << "#!/bin/sh\n";
  if (!markerFile.empty()) {
    // Quotes the path for the shell: each single quote closes the string, adds an escaped quote
    // and opens it again, so it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (const char c : markerFile.string())
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    // The marker line comes before the environment, and the installation tests rely on that order.
    // The marker is not quoted, so it has to be a plain word.
    program << "echo " << marker << " >> " << quoted << "\n/usr/bin/env >> " << quoted << "\n";
  }
  program.close();
  fs::permissions(bundle / "tamberlyn-host", fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
}

Bytes packEntries(const std::vector<RawEntry>& entries, bool compress) {
  std::unique_ptr<archive, WriterFree> writer(archive_write_new());
  archive_write_set_format_pax_restricted(writer.get());
  if (compress)
    archive_write_add_filter_xz(writer.get());
  Bytes out;
  // Leaves the last block without padding.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  if (archive_write_open(writer.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("archive open");
  for (const auto& entry : entries)
    writeEntry(writer.get(), entry);
  // Closing writes the end of the archive and flushes the compressor, so `out` is complete only
  // after this.
  archive_write_close(writer.get());
  return out;
}

Bytes packTree(const fs::path& root, const std::vector<RawEntry>& extra, bool compress) {
  std::vector<RawEntry> entries;
  // A root that ends in a slash has an empty filename, and the top entry would lose its name.
  treeEntries(root, root.filename(), entries);
  entries.insert(entries.end(), extra.begin(), extra.end());
  return packEntries(entries, compress);
}

std::string sha256Hex(ByteView data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return hexString(ByteView(digest, length));
}

} // namespace tamberlyn::testing
