/*
 * Checks how the host picks its role from its arguments and its bundle's place, and that Entry
 * then runs just that role. The role table passes the location as a callback, so it sees both the
 * answer and whether the question was asked. The folder tests build a real directory tree in the
 * temporary directory and hand its roots to isInApplicationsFolder, so no result depends on the
 * machine's own folders. The signal test ends a MainLoop with a real SIGTERM.
 */
#include "host/core/entry.h"
#include "host/core/roles.h"
#include "kit/runtime/asio_executor.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <vector>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;

// asksLocation is kept apart from expected because a flag has to settle the role without the
// bundle's place being looked up at all.
struct RoleCase {
  std::vector<std::string> arguments;
  bool inApplications;
  HostRole expected;
  bool asksLocation;
};

// A whole --helper wins over --login-window in either order, and either flag wins over the
// location. Without a flag the location decides, also for an empty list, which therefore must not
// be indexed.
TEST(RolesTest, RoleTable) {
  const std::vector<RoleCase> cases = {
      {{"host", "--helper"}, false, HostRole::helperDaemon, false},
      {{"host", "--login-window", "--helper"}, true, HostRole::helperDaemon, false},
      {{"host", "--helper", "--login-window"}, false, HostRole::helperDaemon, false},
      {{"host", "-v", "x", "--helper"}, true, HostRole::helperDaemon, false},
      // The agent starts wherever the bundle lies.
      {{"host", "--login-window"}, false, HostRole::loginWindowAgent, false},
      {{"host", "a", "--login-window", "b"}, true, HostRole::loginWindowAgent, false},
      // Only whole arguments count.
      {{"host", "--helperX"}, true, HostRole::hostApp, true},
      {{"host", "--helper=1", "x--login-window"}, false, HostRole::installer, true},
      {{"host", "--HELPER", " --login-window"}, false, HostRole::installer, true},
      {{"host"}, true, HostRole::hostApp, true},
      {{}, false, HostRole::installer, true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    const auto role = chooseRole(c.arguments, [&] {
      asked = true;
      return c.inApplications;
    });
    EXPECT_EQ(role, c.expected) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(asked, c.asksLocation) << ::testing::PrintToString(c.arguments);
  }
}

TEST(RolesTest, ProcessFlagsReadTheRealArgumentList) {
  // The test program is started without either flag.
  ASSERT_FALSE(processArguments().empty());
  EXPECT_FALSE(isHelperDaemon());
  EXPECT_FALSE(isLoginWindowAgent());
  // Where the test binary lies decides between the two, so either is accepted.
  EXPECT_EQ(Entry::currentRole() == HostRole::hostApp ||
                Entry::currentRole() == HostRole::installer,
            true);
}

class ApplicationsFolderTest : public ::testing::Test {
protected:
  ApplicationsFolderTest() {
    std::string pattern = (fs::temp_directory_path() / "tamberlyn-apps-XXXXXX").string();
    // mkdtemp replaces the X's in place and so needs the writable buffer. canonical resolves links
    // in the temporary path itself; otherwise the roots could differ from the resolved bundle
    // paths.
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    system_ = root_ / "opt";
    home_ = root_ / "home" / "user";
    user_ = home_ / "Applications";
    for (const auto& folder : {system_ / "Tamberlyn Host", system_ / "Utilities" / "Tamberlyn Host",
                               user_ / "Tamberlyn Host", home_ / "Downloads" / "Tamberlyn Host",
                               root_ / "elsewhere" / "Applications" / "Tamberlyn Host"})
      fs::create_directories(folder);
  }
  ~ApplicationsFolderTest() override {
    // The error_code form does not throw when removal fails, which a destructor must not do.
    std::error_code error;
    fs::remove_all(root_, error);
  }
  bool inApplications(const fs::path& bundle) const {
    return isInApplicationsFolder(bundle, system_, user_);
  }

  fs::path root_, system_, home_, user_;
};

TEST_F(ApplicationsFolderTest, OnlyTheTwoFoldersThemselvesCount) {
  EXPECT_TRUE(inApplications(system_ / "Tamberlyn Host"));
  EXPECT_TRUE(inApplications(user_ / "Tamberlyn Host"));
  // With a trailing slash the path's parent is the bundle itself, so the check has to see past it.
  EXPECT_TRUE(inApplications(user_ / "Tamberlyn Host/"));
  EXPECT_FALSE(inApplications(system_ / "Utilities" / "Tamberlyn Host"));
  EXPECT_FALSE(inApplications(home_ / "Downloads" / "Tamberlyn Host"));
  EXPECT_FALSE(inApplications(root_ / "elsewhere" / "Applications" / "Tamberlyn Host"));
  EXPECT_FALSE(inApplications(root_ / "missing" / "Tamberlyn Host"));
}

TEST_F(ApplicationsFolderTest, LinksAreResolvedFirst) {
  // A link elsewhere that points into Applications counts; a link inside Applications that
  // points elsewhere does not.
  fs::create_symlink(system_ / "Tamberlyn Host", home_ / "Downloads" / "link");
  EXPECT_TRUE(inApplications(home_ / "Downloads" / "link"));
  fs::create_symlink(home_ / "Downloads" / "Tamberlyn Host", user_ / "outside");
  EXPECT_FALSE(inApplications(user_ / "outside"));
  // A linked Applications folder resolves to where it really is.
  fs::create_directories(root_ / "real");
  fs::create_directories(root_ / "real" / "Tamberlyn Host");
  fs::create_symlink(root_ / "real", root_ / "alias");
  // Only the bundle's path is resolved: it becomes real/Tamberlyn Host, which does not lie in a
  // folder given as alias.
  EXPECT_FALSE(isInApplicationsFolder(root_ / "alias" / "Tamberlyn Host", root_ / "alias", user_));
  EXPECT_TRUE(isInApplicationsFolder(root_ / "alias" / "Tamberlyn Host", root_ / "real", user_));
}

TEST(EntryTest, RunsExactlyTheChosenRole) {
  for (const auto role : {HostRole::helperDaemon, HostRole::loginWindowAgent, HostRole::hostApp,
                          HostRole::installer}) {
    // A list instead of a flag also catches a role that runs twice or a second role that runs as
    // well.
    std::vector<HostRole> ran;
    const EntryRoles roles{[&] { ran.push_back(HostRole::helperDaemon); },
                           [&] { ran.push_back(HostRole::loginWindowAgent); },
                           [&] { ran.push_back(HostRole::hostApp); },
                           [&] { ran.push_back(HostRole::installer); }};
    Entry::run(role, roles);
    EXPECT_EQ(ran, std::vector<HostRole>{role}) << roleName(role);
  }
}

TEST(EntryTest, TerminationSignalEndsTheMainLoop) {
  // The headless roles run until the service manager stops them with SIGTERM.
  MainLoop loop;
  bool ran = false;
  // Raised from a posted task, the signal comes once the loop is running; earlier it could meet
  // the default action and end the process.
  loop.post([&] {
    ran = true;
    std::raise(SIGTERM);
  });
  runUntilTerminated(loop);
  EXPECT_TRUE(ran);
}

} // namespace
} // namespace tamberlyn
