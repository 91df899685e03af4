// What a downloaded archive may put on disk: folders and regular files below the destination, and
// nothing else, whatever its headers say.
#include "host/updater/archive_policy.h"
#include "tests/host/updater/support/release_fixture.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using testing::RawEntry;
using testing::TempFolder;
using Kind = RawEntry::Kind;

// Accepted paths come back split into components, with empty and "." parts dropped: "./Tamberlyn
// Host//bin/./x" gives three. A part that is exactly ".." refuses the whole path, yet "..b" is an
// ordinary name. A path with no component left, such as "" or "./", is refused as well, and so are
// links, devices and negative sizes. A refused entry must also return no components.
TEST(ArchivePolicy, EntryTable) {
  struct Case {
    ArchiveEntryHeader header;
    bool accepted;
    std::vector<std::string> components;
  };
  const ArchiveEntryType file = ArchiveEntryType::file;
  const std::vector<Case> cases = {
      {{"Tamberlyn Host/Info.json", file, 10}, true, {"Tamberlyn Host", "Info.json"}},
      {{"./Tamberlyn Host//bin/./x", file, 1}, true, {"Tamberlyn Host", "bin", "x"}},
      {{"Tamberlyn Host/", ArchiveEntryType::folder, 0}, true, {"Tamberlyn Host"}},
      {{"Tamberlyn Host/../../etc/passwd", file, 1}, false, {}},
      {{"..", ArchiveEntryType::folder, 0}, false, {}},
      {{"a/..b/c", file, 1}, true, {"a", "..b", "c"}},
      {{"/etc/passwd", file, 1}, false, {}},
      {{"", file, 1}, false, {}},
      {{"./", ArchiveEntryType::folder, 0}, false, {}},
      {{"link", ArchiveEntryType::symbolicLink, 0}, false, {}},
      {{"hard", ArchiveEntryType::hardLink, 0}, false, {}},
      {{"device", ArchiveEntryType::other, 0}, false, {}},
      {{"negative", file, -1}, false, {}},
      {{std::string(5000, 'a'), file, 1}, false, {}},
  };
  for (const auto& c : cases) {
    const auto decision = checkArchiveEntry(c.header, ArchiveLimits{});
    EXPECT_EQ(!decision.problem.has_value(), c.accepted) << c.header.path;
    EXPECT_EQ(decision.components, c.components) << c.header.path;
  }
  // 65 folders and the final "f" make 66 components in only 131 characters, a path far shorter
  // than the 5000 characters refused above. The default limits must still turn it away.
  std::string deep;
  for (int i = 0; i < 65; ++i)
    deep += "d/";
  EXPECT_TRUE(checkArchiveEntry({deep + "f", file, 1}, ArchiveLimits{}).problem);
}

// The archive and the unpacking folder are siblings in one temporary folder, so an entry that
// climbs one level out of "out" shows up as an extra name there. A result of nullopt means the
// archive was unpacked; otherwise the string holds the problem.
class ArchivePolicyExtraction : public ::testing::Test {
protected:
  // Unpacks `archive` into "out" inside a folder whose other entries must stay untouched.
  std::optional<std::string> extract(const Bytes& archive, const ArchiveLimits& limits = {}) {
    TempFolder::writeFile(folder_.path() / "update.tar", archive);
    // An "out" that already exists is kept with its contents, so a test that extracts more than
    // once removes it between calls.
    fs::create_directory(out());
    return extractArchive(folder_.path() / "update.tar", out(), limits);
  }
  fs::path out() const { return folder_.path() / "out"; }
  // Everything the folder holds besides the archive and the unpacking folder's own tree.
  std::set<std::string> outside() const {
    auto names = folder_.entries();
    names.erase("update.tar");
    names.erase("out");
    return names;
  }

  TempFolder folder_;
};

TEST_F(ArchivePolicyExtraction, UnpacksFoldersAndFilesWithSafeModes) {
  // "Resources" has no entry of its own, so the extraction has to create that parent folder for
  // notes.txt. The modes ask for more than may be granted: 04755 has to land as 0755, and 0666 as
  // 0644.
  const auto archive = testing::packEntries({
      {"Tamberlyn Host", Kind::folder, {}, 0755},
      {"Tamberlyn Host/tamberlyn-host", Kind::file, "#!/bin/sh\n", 04755},
      {"Tamberlyn Host/Resources/notes.txt", Kind::file, "notes", 0666},
  });
  ASSERT_EQ(extract(archive), std::nullopt);
  struct stat program {};
  struct stat notes {};
  // lstat describes the entry itself, so a link put in place of the file would not pass for its
  // target. The mask 07777 below drops the file type and keeps the set-id and sticky bits along
  // with the permissions.
  ASSERT_EQ(::lstat((out() / "Tamberlyn Host/tamberlyn-host").c_str(), &program), 0);
  ASSERT_EQ(::lstat((out() / "Tamberlyn Host/Resources/notes.txt").c_str(), &notes), 0);
  // No set-id bit, nothing writable by others.
  EXPECT_EQ(program.st_mode & 07777, 0755u);
  EXPECT_EQ(notes.st_mode & 07777, 0644u);
  EXPECT_EQ(TempFolder::readFile(out() / "Tamberlyn Host/Resources/notes.txt"),
            Bytes({'n', 'o', 't', 'e', 's'}));
}

TEST_F(ArchivePolicyExtraction, RefusesEntriesThatCouldLeaveTheFolderOrAreNotPlainFiles) {
  // The dot-dot path would resolve to "out/escaped", still below the destination, and is refused
  // all the same. The absolute path points into the test's own folder, where outside() would
  // reveal a write. The last case is an ordinary file whose only fault is that its path was
  // already unpacked.
  const std::vector<std::pair<std::string, RawEntry>> cases = {
      {"dot-dot", {"Tamberlyn Host/../escaped", Kind::file, "x", 0644}},
      {"absolute", {(folder_.path() / "escaped").string(), Kind::file, "x", 0644}},
      {"link", {"Tamberlyn Host/link", Kind::symbolicLink, "/etc", 0777}},
      {"hard link", {"Tamberlyn Host/hard", Kind::hardLink, "Tamberlyn Host/a", 0644}},
      {"fifo", {"Tamberlyn Host/pipe", Kind::fifo, {}, 0644}},
      {"duplicate", {"Tamberlyn Host/a", Kind::file, "again", 0644}},
  };
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    // Starts each round empty. A "Tamberlyn Host/a" left by the round before could make the next
    // archive fail as a duplicate and hide whether its own bad entry is refused.
    fs::remove_all(out());
    const auto archive = testing::packEntries({
        {"Tamberlyn Host", Kind::folder, {}, 0755},
        {"Tamberlyn Host/a", Kind::file, "a", 0644},
        bad,
    });
    EXPECT_NE(extract(archive), std::nullopt);
    EXPECT_TRUE(outside().empty());
    EXPECT_FALSE(fs::exists(out() / "Tamberlyn Host/link"));
  }
}

TEST_F(ArchivePolicyExtraction, NeverWritesThroughALinkAlreadyInTheFolder) {
  // A link planted in the destination (it is private, but the rule must not depend on that).
  fs::create_directory(out());
  // The link leads back to the folder that holds "out", so writing "Tamberlyn Host/x" through it
  // would create "x" next to the archive. The last check looks for exactly that file.
  fs::create_directory_symlink(folder_.path(), out() / "Tamberlyn Host");
  TempFolder::writeFile(folder_.path() / "update.tar",
                        testing::packEntries({{"Tamberlyn Host/x", Kind::file, "x", 0644}}));
  EXPECT_NE(extractArchive(folder_.path() / "update.tar", out()), std::nullopt);
  EXPECT_FALSE(fs::exists(folder_.path() / "x"));
}

TEST_F(ArchivePolicyExtraction, CapsEntriesAndBytesAndRefusesDamage) {
  // Three entries against a limit of two.
  ArchiveLimits few;
  few.entries = 2;
  EXPECT_NE(extract(testing::packEntries({{"a", Kind::file, "1", 0644},
                                          {"b", Kind::file, "2", 0644},
                                          {"c", Kind::file, "3", 0644}}),
                    few),
            std::nullopt);
  fs::remove_all(out());
  ArchiveLimits small;
  // One byte over the limit. A run of 1001 equal letters packs into far fewer bytes, so the limit
  // has to count what is unpacked and not the archive's own size.
  small.bytes = 1000;
  EXPECT_NE(
      extract(testing::packEntries({{"big", Kind::file, std::string(1001, 'x'), 0644}}), small),
      std::nullopt);
  fs::remove_all(out());
  auto damaged = testing::packEntries({{"a", Kind::file, std::string(5000, 'a'), 0644}});
  // Half of a compressed archive must be reported as a problem and not taken for a short but
  // complete one. The six bytes of HTML further down are no archive at all.
  damaged.resize(damaged.size() / 2);
  EXPECT_NE(extract(damaged), std::nullopt);
  fs::remove_all(out());
  EXPECT_NE(extract(Bytes{'<', 'h', 't', 'm', 'l', '>'}), std::nullopt);
}

TEST(ArchivePolicy, InspectsInMemoryWithTheSameRules) {
  std::vector<std::vector<std::string>> accepted;
  // The accepted paths are returned as component lists, the form the entry table checks. The
  // second call passes null because it needs no list, and packs without compression, so a plain
  // tar goes through the same path rule.
  EXPECT_EQ(inspectArchive(testing::packEntries({{"Tamberlyn Host/a", Kind::file, "a", 0644}}), {},
                           &accepted),
            std::nullopt);
  EXPECT_EQ(accepted, (std::vector<std::vector<std::string>>{{"Tamberlyn Host", "a"}}));
  EXPECT_NE(
      inspectArchive(testing::packEntries({{"../a", Kind::file, "a", 0644}}, false), {}, nullptr),
      std::nullopt);
}

} // namespace
} // namespace tamberlyn
