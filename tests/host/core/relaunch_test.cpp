// The reopening runs the real shell: a stand-in program drops a marker once it is started.
#include "host/core/relaunch.h"

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waiting.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// A program in a folder whose name a shell would misread, appending a line to a marker.
fs::path makeProgram(const fs::path& root, const fs::path& marker) {
  const auto folder = root / "it's a \"$HOME\" folder";
  fs::create_directories(folder);
  const auto program = folder / "tamberlyn-host";
  std::ofstream(program) << "#!/bin/sh\necho started >> '" << marker.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

pid_t finishedProcess() {
  const pid_t pid = testing::forkChild([] { return 0; });
  EXPECT_EQ(testing::waitForExit(pid, std::chrono::seconds(5)), 0);
  return pid;
}

TEST(Relaunch, StartsTheProgramOnceAfterTheOldProcessIsGone) {
  TempFolder folder;
  const auto marker = folder.path() / "marker";
  const auto program = makeProgram(folder.path(), marker);
  // An old process that is still there holds the new one back.
  const pid_t old = testing::forkChild([] {
    ::pause();
    return 0;
  });
  ASSERT_TRUE(startRelaunch(0, program, old));
  EXPECT_FALSE(testing::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(2)));
  ::kill(old, SIGKILL);
  testing::waitForExit(old, std::chrono::seconds(5));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(marker); }));
  std::ifstream in(marker);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "started\n");
}

TEST(Relaunch, ScriptSleepsAtLeastOneSecondAndNamesNoPath) {
  EXPECT_EQ(relaunchScript(0).rfind("/bin/sleep 1;", 0), 0u);
  EXPECT_EQ(relaunchScript(5).rfind("/bin/sleep 5;", 0), 0u);
  EXPECT_NE(relaunchScript(1).find("exec \"$0\""), std::string::npos);
  // An old process already gone: the program starts after the first sleep alone.
  TempFolder folder;
  const auto marker = folder.path() / "marker";
  ASSERT_TRUE(startRelaunch(-3, makeProgram(folder.path(), marker), finishedProcess()));
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(marker); }));
}

} // namespace
} // namespace tamberlyn
