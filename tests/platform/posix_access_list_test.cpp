// A user's entry in a device's access list, as the login-window agent's start step gives it the
// pen device: it must take effect, leave every other entry alone and go away without a trace.
#include "platform/linux/posix_access_list.h"
#include "tests/support/child_process.h"
#include "tests/support/ci.h"
#include "tests/support/temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;

constexpr uid_t agent = 4321;
constexpr uid_t someoneElse = 4322;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// 0 when a process of `uid` opens `path` for reading and writing, 1 when it is refused.
std::optional<int> opensAs(const fs::path& path, uid_t uid) {
  return testing::waitForExit(testing::forkChild([&] {
                                if (!testing::dropTo(uid))
                                  return 2;
                                const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                                return fd >= 0 ? 0 : 1;
                              }),
                              std::chrono::seconds(30));
}

class PosixAccessListTest : public ::testing::Test {
protected:
  void SetUp() override {
    TAMBERLYN_REQUIRE_ROOT("opening a root-only file as other users");
    ::chmod(folder.path().c_str(), 0755);
    device = folder.path() / "device";
    testing::TempFolder::writeFile(device, Bytes{1});
    ::chmod(device.c_str(), 0600);
  }
  testing::TempFolder folder;
  fs::path device;
};

TEST_F(PosixAccessListTest, AGrantTakesEffectKeepsOthersAndIsUndoneWhole) {
  ASSERT_EQ(opensAs(device, agent), 1);
  ASSERT_TRUE(grantUserAccess(device, someoneElse, accessRead));
  ASSERT_TRUE(grantUserAccess(device, agent, accessRead | accessWrite));
  EXPECT_EQ(userAccess(device, agent), 6);
  EXPECT_EQ(userAccess(device, someoneElse), 4);
  EXPECT_EQ(opensAs(device, agent), 0);
  EXPECT_EQ(opensAs(device, someoneElse), 1);
  // Granting again changes nothing; the owner's and others' bits stay as they were.
  ASSERT_TRUE(grantUserAccess(device, agent, accessRead | accessWrite));
  EXPECT_EQ(modeOf(device) & 0707, 0600u);

  ASSERT_TRUE(revokeUserAccess(device, agent));
  EXPECT_EQ(userAccess(device, agent), -1);
  EXPECT_EQ(userAccess(device, someoneElse), 4);
  EXPECT_EQ(opensAs(device, agent), 1);
  ASSERT_TRUE(revokeUserAccess(device, someoneElse));
  ASSERT_TRUE(revokeUserAccess(device, someoneElse));
  // With no entry left the file is back to its plain mode, with no access list at all.
  EXPECT_EQ(modeOf(device), 0600u);
  EXPECT_LT(::lgetxattr(device.c_str(), "system.posix_acl_access", nullptr, 0), 0);
}

TEST_F(PosixAccessListTest, ALinkIsNeverFollowed) {
  const auto link = folder.path() / "link";
  fs::create_symlink(device, link);
  EXPECT_FALSE(grantUserAccess(link, agent, accessRead | accessWrite));
  EXPECT_EQ(userAccess(device, agent), -1);
  EXPECT_EQ(opensAs(device, agent), 1);
  EXPECT_FALSE(grantUserAccess(folder.path() / "missing", agent, accessRead));
}

} // namespace
} // namespace tamberlyn
