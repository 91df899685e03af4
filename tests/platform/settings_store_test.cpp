/*
 * Checks how settings are stored and read back: typed reads run against both the file and the
 * memory store, disk behaviour against the file store alone. A fixture built with a Kind hands out
 * the store under test, while the file tests construct theirs over a temporary folder. Several
 * open a second store on the same files, because what that one reads must have come from disk. A
 * domain such as "d" names the file d.json, which tests write beforehand or read raw afterwards.
 */
#include "platform/linux/json_settings_store.h"
#include "platform/sim/memory_settings_store.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;

using testing::TempFolder;

// The stream closes on return, so a store opened afterwards sees the whole text. The parent folder
// must exist already.
void writeText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Reads raw bytes, whitespace included, so the result compares exactly with what was written; a
// file that cannot be opened gives an empty text.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The typed-read rules must hold for both stores, so the same table runs against each.
enum class Kind { file, memory };

class SettingsStoreTest : public ::testing::TestWithParam<Kind> {
protected:
  std::unique_ptr<SettingsStore> make() {
    if (GetParam() == Kind::file)
      return std::make_unique<JsonFileSettingsStore>(folder_.path() / "config", hostSettingsDomain);
    return std::make_unique<MemorySettingsStore>();
  }
  // GoogleTest builds a new fixture for each test, so no settings carry over, and a store held in
  // the test body is gone before this folder is.
  TempFolder folder_;
};

TEST_P(SettingsStoreTest, TypedReadsAnswerNothingForMissingOrOtherTypes) {
  auto store = make();
  store->setString("displayMode", "separate");
  store->setBoolean("keepMacAwake", false);
  store->setInteger("count", 42);
  store->setNumber("ratio", 0.5);
  store->setNumber("whole", 34.0);

  EXPECT_EQ(store->string("displayMode"), "separate");
  // An empty optional does not equal false, so this fails if the value is missing instead of
  // stored as false.
  EXPECT_EQ(store->boolean("keepMacAwake"), false);
  EXPECT_EQ(store->integer("count"), 42);
  EXPECT_EQ(store->number("count"), 42.0);
  EXPECT_EQ(store->number("ratio"), 0.5);
  // 34.0 has no fraction and so reads as the integer 34, while 0.5 below reads as nothing.
  EXPECT_EQ(store->integer("whole"), 34);

  // A text is never a Boolean, a Boolean never a number, a fraction never an integer.
  EXPECT_EQ(store->boolean("displayMode"), std::nullopt);
  EXPECT_EQ(store->string("keepMacAwake"), std::nullopt);
  EXPECT_EQ(store->integer("keepMacAwake"), std::nullopt);
  EXPECT_EQ(store->integer("ratio"), std::nullopt);
  EXPECT_EQ(store->number("displayMode"), std::nullopt);
  EXPECT_EQ(store->boolean("missing"), std::nullopt);
  EXPECT_FALSE(store->contains("missing"));

  store->remove("displayMode");
  EXPECT_FALSE(store->contains("displayMode"));
  EXPECT_EQ(store->string("displayMode"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(BothStores, SettingsStoreTest,
                         ::testing::Values(Kind::file, Kind::memory));

TEST(JsonFileSettingsStoreTest, ValuesSurviveANewStoreAndTheFileIsPrivate) {
  TempFolder folder;
  {
    // The inner scope ends this store before the second one opens, so the values can reach it
    // through the file alone.
    JsonFileSettingsStore store(folder.path(), hostSettingsDomain);
    store.setString("hostID", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    store.setBoolean("allowRestartFromDevices", true);
  }
  JsonFileSettingsStore again(folder.path(), hostSettingsDomain);
  EXPECT_EQ(again.string("hostID"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(again.boolean("allowRestartFromDevices"), true);
  EXPECT_EQ(again.filePath(), folder.path() / "com.vellacourt.tamberlyn.host.json");

  struct stat info {};
  ASSERT_EQ(::stat(again.filePath().c_str(), &info), 0);
  // The mask drops the file type bits: a regular file with mode 0100600 leaves 0600, access for
  // the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left behind by the atomic replace.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(JsonFileSettingsStoreTest, ValuesWrittenByHandFollowTheTypeRules) {
  TempFolder folder;
  // The value of big is 2^64 - 1, above the signed 64-bit maximum of 9223372036854775807, and the
  // 1 for keepMacAwake must not pass for true.
  writeText(folder.path() / "d.json",
            R"({"shareClipboard": "yes", "keepMacAwake": 1, "big": 18446744073709551615,
                "whole": 7.0, "negative": -3, "unknown": {"nested": [1, 2]}})");
  JsonFileSettingsStore store(folder.path(), "d");
  EXPECT_EQ(store.boolean("shareClipboard"), std::nullopt);
  EXPECT_EQ(store.boolean("keepMacAwake"), std::nullopt);
  EXPECT_EQ(store.integer("big"), std::nullopt); // beyond the signed range
  EXPECT_EQ(store.integer("whole"), 7);
  EXPECT_EQ(store.integer("negative"), -3);
  EXPECT_TRUE(store.contains("unknown"));
  // A write keeps values this version does not understand.
  store.setBoolean("keepMacAwake", true);
  EXPECT_NE(readText(folder.path() / "d.json").find("nested"), std::string::npos);
}

TEST(JsonFileSettingsStoreTest, DamagedFileIsMovedAsideNotLost) {
  // One text is cut off, one is empty, and two are valid JSON whose top level is not an object.
  for (const std::string_view damaged : {"{\"a\": tr", "[1, 2, 3]", "", "\"text\""}) {
    TempFolder folder;
    writeText(folder.path() / "d.json", damaged);
    JsonFileSettingsStore store(folder.path(), "d");
    EXPECT_FALSE(store.contains("a")) << damaged;
    EXPECT_EQ(readText(folder.path() / "d.json.damaged"), damaged);
    store.setString("a", "b");
    JsonFileSettingsStore again(folder.path(), "d");
    EXPECT_EQ(again.string("a"), "b");
  }
}

TEST(JsonFileSettingsStoreTest, ASettingsFileThatIsALinkIsFollowedAndKept) {
  struct Case {
    const char* what;
    bool relative;
    std::optional<std::string_view> stored; // absent: the link points at no file yet
    bool damaged;
  };
  const Case cases[] = {
      {"absolute link", false, R"({"a": "kept"})", false},
      {"relative link", true, R"({"a": "kept"})", false},
      {"link to no file yet", false, std::nullopt, false},
      {"link to a damaged file", true, "{\"a\": tr", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    fs::create_directories(folder.path() / "config");
    fs::create_directories(folder.path() / "dotfiles");
    const auto real = folder.path() / "dotfiles" / "d.json";
    if (c.stored)
      writeText(real, *c.stored);
    const auto link = folder.path() / "config" / "d.json";
    // A relative target is resolved from the folder that holds the link, so ../dotfiles leads out
    // of config.
    fs::create_symlink(c.relative ? fs::path("../dotfiles/d.json") : real, link);

    JsonFileSettingsStore store(folder.path() / "config", "d");
    EXPECT_EQ(store.string("a"),
              c.stored && !c.damaged ? std::optional<std::string>("kept") : std::nullopt);
    store.setString("b", "new");

    // Renaming a new file over the link would replace the link itself, so the write has to land on
    // its target.
    EXPECT_TRUE(fs::is_symlink(link));
    // symlink_status does not follow links, so even a dangling link by this name would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.path() / "config" / "d.json.damaged")));
    EXPECT_EQ(TempFolder::entries(folder.path() / "config"), std::set<std::string>{"d.json"});
    if (c.damaged) {
      EXPECT_EQ(readText(folder.path() / "dotfiles" / "d.json.damaged"), *c.stored);
    }
    // Opened in the target's own folder, so the link plays no part in what this store reads.
    JsonFileSettingsStore again(folder.path() / "dotfiles", "d");
    EXPECT_EQ(again.string("b"), "new");
    EXPECT_EQ(again.string("a"), store.string("a"));
  }
}

TEST(JsonFileSettingsStoreTest, NonFiniteNumbersAreRefused) {
  TempFolder folder;
  JsonFileSettingsStore store(folder.path(), "d");
  // JSON has no way to write infinity, so the store must drop the value.
  store.setNumber("n", std::numeric_limits<double>::infinity());
  EXPECT_FALSE(store.contains("n"));
}

TEST(JsonFileSettingsStoreTest, StandardFolderFollowsXdgConfigHome) {
  {
    testing::ScopedEnvironmentVariable config("XDG_CONFIG_HOME", "/tmp/somewhere");
    EXPECT_EQ(JsonFileSettingsStore::standardFolder(), fs::path("/tmp/somewhere/tamberlyn"));
  }
  // A relative folder is ignored, as the XDG rules ask.
  testing::ScopedEnvironmentVariable config("XDG_CONFIG_HOME", "relative/path");
  EXPECT_EQ(JsonFileSettingsStore::standardFolder().filename(), "tamberlyn");
  EXPECT_NE(JsonFileSettingsStore::standardFolder().string().find("/.config/"), std::string::npos);
}

} // namespace
} // namespace tamberlyn
