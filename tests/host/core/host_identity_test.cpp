/*
 * Checks how a host gets its identity and how strictly the file that can replace it is decoded and
 * read. The identity tests pass a settings store, a simulated machine and an access-file callback
 * into one call, then compare the result with values that differ by source, so each field shows
 * where it came from. The access-file tests first decode text held in memory, then put the same
 * text on disk and vary ownership, mode, type and size around it. Each test builds its own stores
 * and folders, so they can run in any order.
 */
#include "host/core/host_identity.h"
#include "host/core/login_access_file.h"
#include "platform/linux/json_settings_store.h"
#include "platform/sim/memory_settings_store.h"
#include "platform/sim/sim_machine_info.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;

// Traversable like a real home folder, not private as a fresh temporary folder is.
class TempFolder : public testing::TempFolder {
public:
  TempFolder() { fs::permissions(path(), fs::perms(0755)); }
};

// Replaces whatever the path held and then sets the mode explicitly, so the result is exactly
// `mode` whatever the umask of the process running the tests.
void writeText(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644)) {
  {
    // The inner block closes the stream, which flushes the text to disk before the mode changes
    // and before a caller reads the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::permissions(path, mode);
}

// A complete file with one device. The secret is 44 base64 characters with one pad, so it decodes
// to 11 * 3 - 1 = 32 bytes, the size the decoding test expects.
constexpr std::string_view accessJson = R"({"hostID": "11111111-2222-3333-4444-555555555555",
  "hostName": "Front Desk", "devices": [{"id": "dev-1", "name": "Pad", "model": "iPad",
  "secret": "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=", "pairedAt": 700000000}]})";

// Accepts 36 characters: 32 upper-case hex digits in groups of 8-4-4-4-12, with hyphens at indexes
// 8, 13, 18 and 23. Lower-case digits fail; version and variant digits are not checked.
bool isUpperUuid(const std::string& text) {
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-')
        return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

TEST(HostIdentityTest, FirstLaunchStoresAnIdThatLaterLaunchesReuse) {
  TempFolder folder;
  SimMachineInfo machine;
  machine.marketing = "ThinkStation P3";
  machine.computer = "Studio";
  std::string firstID;
  {
    // This store goes out of scope before the second one opens, so the second can learn the id
    // only from what is in the folder.
    JsonFileSettingsStore settings(folder.path(), hostSettingsDomain);
    const auto identity = HostIdentity::current({settings, machine, "1.4", false, {}});
    EXPECT_TRUE(isUpperUuid(identity.id)) << identity.id;
    EXPECT_EQ(identity.name, "Studio");
    EXPECT_EQ(identity.model, "ThinkStation P3");
    EXPECT_EQ(identity.appVersion, "1.4");
    EXPECT_EQ(settings.string(hostIDSettingsKey), identity.id);
    firstID = identity.id;
  }
  JsonFileSettingsStore again(folder.path(), hostSettingsDomain);
  EXPECT_EQ(HostIdentity::current({again, machine, "1.4", false, {}}).id, firstID);
}

TEST(HostIdentityTest, FallbacksForMissingFacts) {
  MemorySettingsStore settings;
  settings.setString(hostIDSettingsKey, ""); // an empty id names nothing and is replaced
  SimMachineInfo machine;
  // With no computer name and no marketing name set, both name and model fall back to "Computer".
  machine.computer = "";
  const auto identity = HostIdentity::current({settings, machine, std::nullopt, false, {}});
  EXPECT_EQ(identity.appVersion, "0");
  EXPECT_EQ(identity.name, "Computer");
  EXPECT_EQ(identity.model, "Computer");
  EXPECT_TRUE(isUpperUuid(identity.id));
  // The replacement must also be written back, or the next launch would make up yet another id.
  EXPECT_EQ(settings.string(hostIDSettingsKey), identity.id);
}

TEST(HostIdentityTest, LoginWindowAgentUsesTheAccessFileElseFallsBack) {
  MemorySettingsStore settings;
  settings.setString(hostIDSettingsKey, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  SimMachineInfo machine;
  machine.computer = "Own Name";
  const auto file = LoginAccess::decodeAccessFile(accessJson);
  ASSERT_TRUE(file);

  // With the flag true, id and name come from the callback's file and win over the settings and
  // the machine. The model still comes from the machine.
  auto identity = HostIdentity::current({settings, machine, "2", true, [&] { return file; }});
  EXPECT_EQ(identity.id, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(identity.name, "Front Desk");
  EXPECT_EQ(identity.model, "Computer");

  identity = HostIdentity::current(
      {settings, machine, "2", true, [] { return std::optional<LoginAccess::AccessFile>(); }});
  EXPECT_EQ(identity.id, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  EXPECT_EQ(identity.name, "Own Name");

  // The app role never looks at the access file.
  identity = HostIdentity::current({settings, machine, "2", false, [&] {
                                      // Fails the test if the callback runs at all; checking the
                                      // id alone would miss a file that was read and then ignored.
                                      ADD_FAILURE();
                                      return file;
                                    }});
  EXPECT_EQ(identity.id, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
}

TEST(AccessFileTest, DecodesOnlyACompleteFile) {
  const auto file = LoginAccess::decodeAccessFile(accessJson);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->hostName, "Front Desk");
  ASSERT_EQ(file->devices.size(), 1u);
  EXPECT_EQ(file->devices[0].id, "dev-1");
  EXPECT_EQ(file->devices[0].secret.size(), 32u);

  // Covers empty text, wrong top-level types, absent keys, a number as the id, an object in place
  // of the device list, a device with only an id, and text cut off early.
  for (const std::string_view bad :
       {"", "[]", "{}", R"({"hostID": "x", "hostName": "y"})",
        R"({"hostID": 1, "hostName": "y", "devices": []})",
        R"({"hostID": "x", "hostName": "y", "devices": {}})",
        R"({"hostID": "x", "hostName": "y", "devices": [{"id": "d"}]})", "{\"hostID\": \"x\""})
    EXPECT_FALSE(LoginAccess::decodeAccessFile(bad)) << bad;
  // An empty device list still counts as complete, and an unknown key is ignored rather than
  // refused.
  EXPECT_TRUE(LoginAccess::decodeAccessFile(R"({"hostID": "x", "hostName": "y", "devices": [],
                                                "future": true})"));
}

// Appends spaces to `file` until it is `size` bytes long.
void padTo(const fs::path& file, std::uintmax_t size) {
  // `size` must not be below the current length: the subtraction is unsigned and would wrap to a
  // huge count.
  const std::uintmax_t now = fs::file_size(file);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << std::string(static_cast<std::size_t>(size - now), ' ');
}

// The file decides who may connect to a root process, so only a file nobody but its owner could
// have written is read. Tests run as any user: the owner asked for is the test's own uid.
TEST(AccessFileTest, OnlyAProtectedRegularFileInAProtectedFolderIsRead) {
  const uid_t me = ::getuid();
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> arrange;
    uid_t owner;
    bool reads;
  };
  // Each case departs from one readable baseline in a single way, so a failure names the check at
  // fault. For example, 0664 adds only group write to 0644, and 0646 only write for others.
  // Passing `me + 1` as the wanted owner avoids a chown, which needs privileges.
  const std::vector<Case> cases = {
      {"protected", [](const fs::path&) {}, me, true},
      {"owned by someone else", [](const fs::path&) {}, me + 1, false},
      {"group-writable file",
       [](const fs::path& f) { fs::permissions(f / "access.json", fs::perms(0664)); }, me, false},
      {"world-writable file",
       [](const fs::path& f) { fs::permissions(f / "access.json", fs::perms(0646)); }, me, false},
      {"world-writable folder", [](const fs::path& f) { fs::permissions(f, fs::perms(0777)); }, me,
       false},
      {"file is a link",
       [](const fs::path& f) {
         // The link leads to the untouched original, so only the link itself can be the reason for
         // refusal.
         fs::rename(f / "access.json", f / "real.json");
         fs::create_symlink(f / "real.json", f / "access.json");
       },
       me, false},
      {"file is a folder",
       [](const fs::path& f) {
         fs::remove(f / "access.json");
         fs::create_directory(f / "access.json");
       },
       me, false},
      {"file is a pipe",
       [](const fs::path& f) {
         // A plain blocking open of a pipe for reading waits for a writer, and none ever comes
         // here, so a reader that did that would hang the test.
         fs::remove(f / "access.json");
         ::mkfifo((f / "access.json").c_str(), 0600);
       },
       me, false},
      {"missing", [](const fs::path& f) { fs::remove(f / "access.json"); }, me, false},
      // Padded with white space, which JSON allows, to the 1 MiB cap and one byte past it.
      {"exactly 1 MiB", [](const fs::path& f) { padTo(f / "access.json", 1 << 20); }, me, true},
      {"1 MiB and a byte", [](const fs::path& f) { padTo(f / "access.json", (1 << 20) + 1); }, me,
       false},
  };
  for (const auto& c : cases) {
    TempFolder root;
    const fs::path folder = root.path() / "Tamberlyn";
    fs::create_directory(folder);
    // Creation alone is subject to the umask: with 0002 the folder would be 0775, group-writable,
    // and no longer the intended baseline.
    fs::permissions(folder, fs::perms(0755));
    writeText(folder / "access.json", accessJson);
    c.arrange(folder);
    const auto file = LoginAccess::readAccessFile(folder / "access.json", c.owner);
    EXPECT_EQ(file.has_value(), c.reads) << c.name;
  }

  // A folder reached through a link is refused too.
  TempFolder root;
  fs::create_directory(root.path() / "real");
  fs::permissions(root.path() / "real", fs::perms(0755));
  writeText(root.path() / "real" / "access.json", accessJson);
  fs::create_symlink(root.path() / "real", root.path() / "Tamberlyn");
  EXPECT_FALSE(LoginAccess::readAccessFile(root.path() / "Tamberlyn" / "access.json", me));
  // The same file read by its direct path succeeds, which shows that the link alone caused the
  // refusal above.
  EXPECT_TRUE(LoginAccess::readAccessFile(root.path() / "real" / "access.json", me));
}

TEST(AccessFileTest, LivesInTheHelpersSupportFolder) {
  EXPECT_EQ(LoginAccess::accessFilePath(), fs::path("/var/lib/Tamberlyn/access.json"));
}

} // namespace
} // namespace tamberlyn
