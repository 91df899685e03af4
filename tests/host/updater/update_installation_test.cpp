// The replacement script, run for real in temporary folders: a fake install whose program drops a
// marker when it is started.
#include "host/updater/update_installation.h"
#include "tests/host/updater/support/release_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waiting.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string readText(const fs::path& file) {
  const auto bytes = TempFolder::readFile(file);
  return std::string(bytes.begin(), bytes.end());
}

// Generous: a loaded machine starts shells slowly, and only a fault reaches it.
constexpr auto reopenDeadline = std::chrono::seconds(20);

// Gives the pid of a child that has already exited and been reaped, so a script that waits for the
// old process has nothing to wait for.
pid_t finishedProcess() {
  const pid_t pid = testing::forkChild([] { return 0; });
  EXPECT_EQ(testing::waitForExit(pid, std::chrono::seconds(5)), 0);
  return pid;
}

// A test calls arrange, builds the script's environment from target_ and staged_, and passes it to
// run. The outcome is read from two places: the first line of the marker file tells which program
// was started, and the build number in Info.json tells which bundle is installed.
class UpdateInstallTest : public ::testing::Test {
protected:
  // An install at a path a shell would misread, a staged copy and a leftover ".previous".
  void arrange(const std::string& folderName) {
    target_ = folder_.path() / folderName / "Tamberlyn Host";
    staged_ = folder_.path() / "Updates" / "Tamberlyn Host";
    // Both programs append to the same marker file, "old" for build 120 and "new" for build 121.
    testing::makeBundle(target_, "2.2", "120", marker(), "old");
    testing::makeBundle(staged_, "2.3", "121", marker(), "new");
    // A backup left by an earlier update must neither stop the replacement nor survive it.
    fs::create_directories(target_.string() + ".previous");
    std::ofstream(target_.string() + ".previous/stale") << "stale";
  }
  fs::path marker() const { return folder_.path() / "marker"; }

  // Runs the script and waits for the reopened program's marker and environment.
  std::string run(const std::vector<std::string>& environment) {
    const auto started = startReplacement(environment);
    EXPECT_TRUE(started.pid) << started.error;
    // The program writes its marker first and its environment after that, so the file's existence
    // alone could mean a half-written dump. "TARGET=" shows that the environment has begun to
    // arrive.
    EXPECT_TRUE(testing::eventually(
        [&] {
          return fs::exists(marker()) && readText(marker()).find("TARGET=") != std::string::npos;
        },
        reopenDeadline));
    if (started.pid)
      testing::waitForExit(*started.pid, std::chrono::seconds(5));
    // Read again after the wait for the process, since the text seen while polling may have been
    // cut short.
    return readText(marker());
  }

  TempFolder folder_;
  fs::path target_;
  fs::path staged_;
};

TEST_F(UpdateInstallTest, ReplacesTheBundleAndReopensTheNewOne) {
  // Unquoted, these names would be split at spaces, end a string early or be expanded by a shell.
  for (const std::string name : {"Apps with spaces", "it's \"quoted\"", "$HOME and `x`"}) {
    SCOPED_TRACE(name);
    // The rounds share one temporary folder, so text from the last round would satisfy the wait in
    // run at once.
    fs::remove(marker());
    arrange(name);
    const auto environment =
        replacementEnvironment(finishedProcess(), target_, staged_, [](std::string_view variable) {
          return variable == "HOME" ? std::optional<std::string>("/home/tester") : std::nullopt;
        });
    const auto text = run(environment);
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the text begins with "new".
    EXPECT_EQ(text.rfind("new\n", 0), 0u);
    EXPECT_NE(readText(target_ / "Info.json").find("\"121\""), std::string::npos);
    EXPECT_FALSE(fs::exists(target_.string() + ".previous"));
    EXPECT_FALSE(fs::exists(staged_));
  }
}

TEST_F(UpdateInstallTest, FailedCopyPutsTheOldBundleBackAndReopensIt) {
  arrange("Apps");
  // With the staged copy gone the script has nothing to install, and the way back is put to the
  // test: build 120 in place, the old program started and no backup left behind.
  fs::remove_all(staged_);
  run(replacementEnvironment(finishedProcess(), target_, staged_,
                             [](std::string_view) { return std::nullopt; }));
  EXPECT_EQ(readText(marker()).rfind("old\n", 0), 0u);
  EXPECT_NE(readText(target_ / "Info.json").find("\"120\""), std::string::npos);
  EXPECT_FALSE(fs::exists(target_.string() + ".previous"));
}

TEST_F(UpdateInstallTest, ChildEnvironmentIsTheAllowList) {
  arrange("Apps");
  const auto environment =
      replacementEnvironment(finishedProcess(), target_, staged_,
                             [](std::string_view variable) -> std::optional<std::string> {
                               // The app's environment holds more than this; only the allow-list
                               // may pass.
                               for (const auto allowed : replacementDesktopVariables)
                                 if (variable == allowed)
                                   return "value of " + std::string(variable);
                               // Answers every variable outside the list, so a lookup that goes
                               // beyond it brings this word into the child's environment.
                               return "leaked";
                             });
  // The three are OLD_PID, TARGET and STAGED. Each desktop variable has a value here, so none may
  // be left out.
  ASSERT_EQ(environment.size(), 3 + replacementDesktopVariables.size());
  const auto text = run(environment);
  std::set<std::string> names;
  std::istringstream lines(text);
  // The name is what stands before the first "=". The marker line has none and is skipped.
  for (std::string line; std::getline(lines, line);)
    if (const auto equals = line.find('='); equals != std::string::npos)
      names.insert(line.substr(0, equals));
  std::set<std::string> allowed = {"OLD_PID", "TARGET", "STAGED"};
  for (const auto name : replacementDesktopVariables)
    allowed.insert(std::string(name));
  // What the shell itself sets for the program it starts.
  for (const auto* shell : {"PWD", "OLDPWD", "SHLVL", "_"})
    names.erase(shell);
  // Comparing whole sets catches a missing variable as well as an extra one.
  EXPECT_EQ(names, allowed);
  EXPECT_EQ(text.find("leaked"), std::string::npos);
  EXPECT_NE(text.find("DISPLAY=value of DISPLAY"), std::string::npos);
}

TEST_F(UpdateInstallTest, WaitsForTheOldProcess) {
  arrange("Apps");
  // The child sleeps until a signal ends it, so the old process lasts exactly as long as the test
  // wants.
  const pid_t old = testing::forkChild([] {
    ::pause();
    return 0;
  });
  const auto started = startReplacement(
      replacementEnvironment(old, target_, staged_, [](std::string_view) { return std::nullopt; }));
  ASSERT_TRUE(started.pid);
  // Expects the wait to run out: for 800 milliseconds no program may be started, and the installed
  // bundle must still be build 120.
  EXPECT_FALSE(
      testing::eventually([&] { return fs::exists(marker()); }, std::chrono::milliseconds(800)));
  EXPECT_NE(readText(target_ / "Info.json").find("\"120\""), std::string::npos);
  ::kill(old, SIGKILL);
  // A killed child remains as a zombie until its parent reaps it, and a check by pid would still
  // find it. The marker can be expected only after this wait.
  testing::waitForExit(old, std::chrono::seconds(5));
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(marker()); }, reopenDeadline));
  testing::waitForExit(*started.pid, std::chrono::seconds(5));
}

// The script names every tool by its full path: a PATH that leads to other programs of the same
// names (each would leave a mark and fail) changes nothing, and the update still lands.
TEST_F(UpdateInstallTest, ToolsOnTheSearchPathAreNeverRun) {
  arrange("Apps");
  const fs::path impostors = folder_.path() / "impostors";
  fs::create_directories(impostors);
  const fs::path marks = folder_.path() / "impostor-marks";
  // Each impostor leaves its name in the marks file and fails. The reopened program is not
  // affected by them, since it uses the shell's own echo and calls env by its full path.
  for (const char* tool : {"kill", "sleep", "rm", "mv", "cp", "setsid", "sh"}) {
    const fs::path program = impostors / tool;
    std::ofstream(program) << "#!/bin/sh\necho " << tool << " >> '" << marks.string()
                           << "'\nexit 1\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  auto environment = replacementEnvironment(finishedProcess(), target_, staged_,
                                            [](std::string_view) { return std::nullopt; });
  // Added by hand, because the lookup above supplies no variables.
  environment.push_back("PATH=" + impostors.string());
  const auto text = run(environment);
  EXPECT_EQ(text.rfind("new\n", 0), 0u);
  EXPECT_NE(readText(target_ / "Info.json").find("\"121\""), std::string::npos);
  // The marks are read only when the check fails, so the file may be absent otherwise.
  EXPECT_FALSE(fs::exists(marks)) << readText(marks);
}

} // namespace
} // namespace tamberlyn
