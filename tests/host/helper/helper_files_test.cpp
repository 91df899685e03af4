// The daemon's file work as root: the access file rewrite and the app update.
#include "host/core/bundle_info.h"
#include "host/core/host_trust_mode.h"
#include "host/helper/access_store.h"
#include "host/helper/app_update.h"
#include "tests/support/ci.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Gathers the names in `folder` that start with `prefix`. An empty result shows that a write or
// update cleaned up its temporary entries; with ".access-", the finished access.json does not
// count.
std::set<std::string> leftovers(const fs::path& folder, std::string_view prefix) {
  std::set<std::string> found;
  for (const auto& name : TempFolder::entries(folder))
    if (name.starts_with(prefix))
      found.insert(name);
  return found;
}

// Each test gets a fixture of its own, so `support` starts as a new folder and no access file
// carries over between tests.
class AccessStoreTest : public ::testing::Test {
protected:
  // Root is needed because the tests give files to other users and expect uid 0 on the result.
  // Mode 0755 takes write permission from group and others, without which the store would refuse
  // the folder, as the last test here shows with 0777.
  void SetUp() override {
    TAMBERLYN_REQUIRE_ROOT("the access store's root-owned file");
    ::chmod(support.path().c_str(), 0755);
  }
  TempFolder support;
  fs::path file() const { return support.path() / "access.json"; }
};

TEST_F(AccessStoreTest, StoresTheExactBytesAsRootsPrivateFile) {
  // The unknown member "later" must survive too, so parsing the text and writing out only the
  // known fields would fail the comparison.
  const std::string text =
      R"({"hostID":"H","hostName":"Studio","devices":[],"later":{"kept":true}})";
  EXPECT_EQ(storeAccessFile(support.path(), asBytes(text)), std::nullopt);
  const auto stored = TempFolder::readFile(file());
  EXPECT_EQ(std::string(stored.begin(), stored.end()), text);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 0u);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
  // bit fails the check as well.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(leftovers(support.path(), ".access-").empty());
}

// The login-window agent runs as its own user and reads the file through the group root gave
// it: a rewrite keeps that group, and only a group root set on a file its group cannot change.
TEST_F(AccessStoreTest, ARewriteKeepsTheAgentsReadingGroup) {
  constexpr gid_t agentGroup = 4321;
  struct Case {
    const char* name;
    std::uint32_t ownerUid;
    gid_t group;
    mode_t mode;
    gid_t expectedGroup;
    mode_t expectedMode;
  };
  // Only the first case keeps group 4321. Mode 0660 has the group write bit 0020, and the last
  // file belongs to uid 4322, so both fall back to group 0 and 0600.
  for (const auto& c : {Case{"agent's group", 0, agentGroup, 0640, agentGroup, 0640},
                        Case{"root's alone", 0, 0, 0600, 0, 0600},
                        Case{"group may write", 0, agentGroup, 0660, 0, 0600},
                        Case{"not root's", 4322, agentGroup, 0640, 0, 0600}}) {
    SCOPED_TRACE(c.name);
    const std::string text = R"({"hostID":"H","hostName":"Studio","devices":[]})";
    // On the first round there is no file yet; `fs::remove` then just returns false.
    fs::remove(file());
    testing::TempFolder::writeFile(file(), asBytes(std::string_view("{}")));
    ASSERT_EQ(::chown(file().c_str(), c.ownerUid, c.group), 0);
    // Set explicitly, so the umask in force when the file was created has no influence on the
    // case.
    ASSERT_EQ(::chmod(file().c_str(), c.mode), 0);
    ASSERT_EQ(storeAccessFile(support.path(), asBytes(text)), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, c.expectedGroup);
    EXPECT_EQ(info.st_mode & 07777, c.expectedMode);
  }
}

TEST_F(AccessStoreTest, RefusalsKeepTheOldFileAndLeaveNothingBehind) {
  const std::string old = R"({"hostID":"H","hostName":"Old","devices":[]})";
  ASSERT_EQ(storeAccessFile(support.path(), asBytes(old)), std::nullopt);
  // The JSON breaks off after the colon, so it must be refused before the stored file is touched.
  EXPECT_EQ(storeAccessFile(support.path(), asBytes("{\"hostID\":")),
            "The paired devices couldn't be read.");
  const auto kept = TempFolder::readFile(file());
  EXPECT_EQ(std::string(kept.begin(), kept.end()), old);

  // A write that fails at the last step leaves no temporary file with the secrets in it.
  fs::remove(file());
  // A directory in the file's place makes the replacement fail even for root, whom permission bits
  // would not stop.
  fs::create_directory(file());
  const auto reply = storeAccessFile(support.path(), asBytes(old));
  // Stops the test on an empty reply, which the next line would otherwise dereference.
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("Couldn't save the paired devices: ")) << *reply;
  EXPECT_TRUE(leftovers(support.path(), ".access-").empty());

  // A folder others may write, or a link in its place, is not written at all.
  TempFolder open;
  ::chmod(open.path().c_str(), 0777);
  // A returned message counts as true, so any refusal passes here whatever its wording.
  EXPECT_TRUE(storeAccessFile(open.path(), asBytes(old)));
  EXPECT_FALSE(fs::exists(open.path() / "access.json"));
  fs::create_directory_symlink(support.path(), open.path() / "link");
  EXPECT_TRUE(storeAccessFile(open.path() / "link", asBytes(old)));
}

// Tests build a bundle under `sources`, offer it through `update()` and inspect the result at
// `installed()` under `support`. The signing keys stay in a third folder, apart from both.
class AppUpdateTest : public ::testing::Test {
protected:
  void SetUp() override {
    TAMBERLYN_REQUIRE_ROOT("installing an update as root's files");
    ::chmod(support.path().c_str(), 0755);
    // The key files must exist before `bundle()` is called, since it signs with them by file name.
    // The returned `team` is what `update()` later demands of a signature.
    team = generateBundleSigningKey(keys.path() / "key.pem");
    otherTeam = generateBundleSigningKey(keys.path() / "other.pem");
  }

  // A bundle of build `build`, signed with `key` (none: unsigned).
  fs::path bundle(const std::string& name, int build, const char* key = "key.pem") {
    // The last path component is the same for all bundles, so `name` supplies a separate parent
    // folder that lets several exist side by side.
    const auto path = sources.path() / name / std::string(installedCopyName);
    fs::create_directories(path / "lib");
    TempFolder::writeFile(path / "tamberlyn-host", asBytes("#!/bin/sh\nexit 0\n"));
    // Deliberately writable by everyone: the install test can then tell whether the update removes
    // those bits or merely copies them.
    fs::permissions(path / "tamberlyn-host",
                    fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    TempFolder::writeFile(path / "lib" / "data", asBytes("data"));
    TempFolder::writeFile(path / bundleInfoFileName,
                          asBytes("{\"CFBundleVersion\":\"" + std::to_string(build) + "\"}"));
    // Signing comes after the program, data and build number are written, because a signature can
    // only cover what is already there.
    if (key)
      signBundle(path, keys.path() / key, hostCodeIdentifier);
    return path;
  }

  // `caller` is the bundle the request is made from; a successful update passes the same path
  // twice. The result is empty on success and otherwise holds the refusal message.
  std::optional<std::string> update(const fs::path& path, const fs::path& caller) {
    return updateAppFromPath(support.path(), path.string(), caller, false, {"", team});
  }

  fs::path installed() const { return support.path() / std::string(installedCopyName); }

  TempFolder support, sources, keys;
  std::string team, otherTeam;
};

TEST_F(AppUpdateTest, InstallsSameOrNewerBuildsAsRootsFiles) {
  const auto first = bundle("first", 5);
  EXPECT_EQ(update(first, first), std::nullopt);
  EXPECT_EQ(bundleBuild(installed()), 5);
  // Build 5 over build 5 must be accepted; only a lower number is refused as older.
  const auto same = bundle("same", 5);
  EXPECT_EQ(update(same, same), std::nullopt);
  const auto newer = bundle("newer", 6);
  EXPECT_EQ(update(newer, newer), std::nullopt);
  EXPECT_EQ(bundleBuild(installed()), 6);
  for (const auto& entry : fs::recursive_directory_iterator(installed())) {
    struct stat info {};
    // `lstat` examines the entry itself, so a link would not be judged by its target.
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u) << entry.path();
    // The program started as 0777, and 0777 & 0022 is 0022, so a copy that kept the source's mode
    // would fail here.
    EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u) << entry.path();
  }
  EXPECT_TRUE(leftovers(support.path(), ".update-").empty());
}

TEST_F(AppUpdateTest, RefusalsKeepTheInstalledCopy) {
  const auto current = bundle("current", 5);
  ASSERT_EQ(update(current, current), std::nullopt);
  const auto older = bundle("older", 4);
  // This and the next two bundles carry build 9, above the installed 5, so their refusal cannot
  // come from the age check.
  const auto unsignedCopy = bundle("unsigned", 9, nullptr);
  const auto foreign = bundle("foreign", 9, "other.pem");
  const auto linked = bundle("linked", 9);
  // The link points outside the bundle, so a copy that followed it would bring in a file the
  // bundle does not contain.
  fs::create_symlink("/etc/passwd", linked / "lib" / "link");
  struct Case {
    const char* name;
    fs::path path;
    fs::path caller;
    std::string reply;
  };
  // In the caller case `current` is properly signed and of the same build, so the differing caller
  // path is all that can cause the refusal.
  const Case cases[] = {
      {"older", older, older, std::string(updateOlderMessage)},
      {"unsigned", unsignedCopy, unsignedCopy, std::string(updateUnsignedMessage)},
      {"another team", foreign, foreign, std::string(updateUnsignedMessage)},
      {"not the caller's bundle", current, older, std::string(updateCopyFailedMessage)},
      {"missing", sources.path() / "missing", sources.path() / "missing",
       std::string(updateCopyFailedMessage)},
      {"holds a link", linked, linked, std::string(updateCopyFailedMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional never equals a string, so an update that wrongly succeeds fails here too.
    EXPECT_EQ(update(c.path, c.caller), c.reply);
    // The cases share one installed copy, so it is checked after each refusal to tie a change to
    // the case that made it.
    EXPECT_EQ(bundleBuild(installed()), 5);
    EXPECT_TRUE(leftovers(support.path(), ".update-").empty());
  }
}

} // namespace
} // namespace tamberlyn
