// The running-app list over a process table arranged in a folder: names from the launching
// desktop file, the executable or the command name; helper processes folded into their
// application; other users' processes left out.
#include "platform/linux/proc_running_apps.h"
#include "tests/support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string_view>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;

class ProcRunningAppsTest : public ::testing::Test {
protected:
  // One process: its parent, executable path and command name, and an environment entry.
  void process(int pid, int parent, std::string_view executable, std::string_view command,
               std::string_view environment = "HOME=/root") {
    const auto folder = proc.path() / std::to_string(pid);
    fs::create_directory(folder);
    std::ofstream(folder / "stat") << pid << " (" << command << ") S " << parent << " 1 1 0";
    std::ofstream(folder / "comm") << command << "\n";
    std::ofstream(folder / "environ") << "LANG=C" << '\0' << environment << '\0';
    fs::create_symlink(executable, folder / "exe");
  }
  std::vector<RunningApp> list(uid_t user = ::getuid()) {
    return ProcRunningApps({"meetwave", "pathfinder", "org.example.huddle"}, proc.path(), user)
        .runningApps();
  }

  testing::TempFolder proc;
};

TEST_F(ProcRunningAppsTest, NamesProcessesAndFoldsHelpersIntoTheirApplication) {
  process(10, 1, "/usr/bin/bash", "bash");
  process(20, 1, "/opt/MeetWave/MeetWave", "MeetWave");
  process(21, 20, "/opt/MeetWave/meetwave", "meetwave-helper"); // its helper
  process(30, 10, "/usr/bin/python3.11", "python3",             // by desktop file
          "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.example.Huddle.desktop");
  process(40, 1, "/usr/lib/pathfinder/pathfinder-bin (deleted)", "pathfinder"); // by command
  process(41, 40, "/usr/lib/pathfinder/pathfinder-bin", "pathfinder");
  process(50, 1, "/opt/MeetWave/MeetWave", "MeetWave"); // a second instance
  fs::create_directory(proc.path() / "self");
  fs::create_directory(proc.path() / "sys");

  EXPECT_EQ(list(), (std::vector<RunningApp>{
                        {20, "meetwave"}, {30, "org.example.huddle"}, {40, "pathfinder"}}));
  EXPECT_TRUE(list(::getuid() + 1).empty()) << "another user's processes";
}

} // namespace
} // namespace tamberlyn
