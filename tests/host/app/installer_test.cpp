// The installer role in temp folders: which installed copy counts (this build, a newer one, in
// which folder), the window's texts and buttons, and the terminal's version.
#include "host/app/installer_app.h"
#include "host/app/single_instance.h"
#include "host/app/ui/installer_model.h"
#include "host/core/installed_copy.h"
#include "kit/runtime/asio_executor.h"
#include "tests/host/app/support/qt_application.h"
#include "tests/support/temp_folder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

void writeBundle(const fs::path& bundle, std::string_view identifier, std::string_view version) {
  fs::create_directories(bundle);
  std::ofstream(bundle / "Info.json") << R"({"CFBundleIdentifier": ")" << identifier
                                      << R"(", "CFBundleVersion": ")" << version << R"("})";
}

constexpr std::string_view ours = "com.vellacourt.tamberlyn.host";

class InstallerCopiesTest : public ::testing::Test {
protected:
  InstallerCopiesTest() { writeBundle(running, ours, "1200"); }
  TempFolder temp;
  fs::path running = temp.path() / "Downloads" / "Tamberlyn Host";
  fs::path system = temp.path() / "opt";
  fs::path user = temp.path() / "home" / "Applications";
  std::vector<fs::path> folders{system, user};
};

TEST_F(InstallerCopiesTest, ThisBuildOrANewerOneCountsAndTheSystemFolderWins) {
  struct Case {
    const char* name;
    std::optional<std::string> inSystem; // the build installed there, if any
    std::optional<std::string> inUser;
    std::optional<fs::path> installed;
    std::optional<std::pair<fs::path, std::int64_t>> newer;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"same build", "1200", std::nullopt, system / "Tamberlyn Host", std::nullopt},
      {"same build at home", std::nullopt, "1200", user / "Tamberlyn Host", std::nullopt},
      {"newer", "1234", std::nullopt, std::nullopt,
       std::pair{system / "Tamberlyn Host", std::int64_t{1234}}},
      {"older", "1199", std::nullopt, std::nullopt, std::nullopt},
      {"not a number", "12a", std::nullopt, std::nullopt, std::nullopt},
      {"both folders", "1200", "1200", system / "Tamberlyn Host", std::nullopt},
      {"newer at home, same in the system", "1200", "1300", system / "Tamberlyn Host",
       std::pair{user / "Tamberlyn Host", std::int64_t{1300}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(system);
    fs::remove_all(user);
    if (c.inSystem)
      writeBundle(system / "Tamberlyn Host", ours, *c.inSystem);
    if (c.inUser)
      writeBundle(user / "Tamberlyn Host", ours, *c.inUser);
    EXPECT_EQ(installedCopy(running, folders), c.installed);
    EXPECT_EQ(newerInstalledCopy(running, folders), c.newer);
  }
  // Another app's folder of the same name, and another name of ours, count for nothing.
  fs::remove_all(system);
  fs::remove_all(user);
  writeBundle(system / "Tamberlyn Host", "org.example.other", "1300");
  writeBundle(system / "Tamberlyn Host 2", ours, "1300");
  EXPECT_EQ(installedCopy(running, folders), std::nullopt);
  EXPECT_EQ(newerInstalledCopy(running, folders), std::nullopt);
}

TEST_F(InstallerCopiesTest, ALinkToTheRunningBundleIsNotAnInstalledCopy) {
  fs::create_directories(system);
  fs::create_directory_symlink(running, system / "Tamberlyn Host");
  EXPECT_EQ(installedCopy(running, folders), std::nullopt);
  EXPECT_EQ(newerInstalledCopy(running, folders), std::nullopt);
  // Started through the link itself, the real folder is not a copy either.
  EXPECT_EQ(installedCopy(system / "Tamberlyn Host", {running.parent_path()}), std::nullopt);
}

TEST_F(InstallerCopiesTest, ARunningBundleWithoutAnIdentifierOrANumberFindsNothing) {
  writeBundle(system / "Tamberlyn Host", ours, "1300");
  std::ofstream(running / "Info.json") << R"({"CFBundleVersion": "1200"})";
  EXPECT_EQ(installedCopy(running, folders), std::nullopt);
  EXPECT_EQ(newerInstalledCopy(running, folders), std::nullopt);
  writeBundle(running, ours, "dev");
  writeBundle(system / "Tamberlyn Host", ours, "dev");
  EXPECT_EQ(installedCopy(running, folders), system / "Tamberlyn Host");
  EXPECT_EQ(newerInstalledCopy(running, folders), std::nullopt);
}

TEST_F(InstallerCopiesTest, TheTerminalNamesTheStepsAndAnyInstalledCopy) {
  std::ostringstream out;
  printInstallerInstructions(out, running, folders);
  EXPECT_NE(
      out.str().find(
          "1. Move the Tamberlyn Host folder into ~/Applications, or /opt for everyone.\n2. "),
      std::string::npos);
  EXPECT_EQ(out.str().find("Installed copy"), std::string::npos);
  writeBundle(user / "Tamberlyn Host", ours, "1234");
  out.str("");
  printInstallerInstructions(out, running, folders);
  EXPECT_NE(out.str().find("A newer Tamberlyn Host (build 1234) is already in ~/Applications or "
                           "/opt. Open it instead of installing this older copy."),
            std::string::npos);
  EXPECT_NE(out.str().find("Newer installed copy: " + (user / "Tamberlyn Host").string()),
            std::string::npos);
}

TEST(InstallerRunningCopy, AProcessCountsOnlyForTheFolderItsProgramRunsFrom) {
  const fs::path ownFolder = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_TRUE(processRunsFrom(::getpid(), ownFolder));
  TempFolder other;
  EXPECT_FALSE(processRunsFrom(::getpid(), other.path()));
  EXPECT_FALSE(processRunsFrom(::getpid(), other.path() / "absent"));
}

// The app found through its single-instance socket is asked to show itself only when the process
// answering there is the one the installer wants.
TEST(InstallerRunningCopy, TheRunningAppShowsItselfOnlyWhenItIsTheWantedOne) {
  testing::qtApplication();
  TempFolder temp;
  const fs::path folder = temp.path() / "runtime";
  std::unique_ptr<SingleInstance> claimed;
  std::string problem;
  int shows = 0;
  ASSERT_EQ(SingleInstance::claim(
                folder, [&shows] { ++shows; }, claimed, problem),
            SingleInstance::Outcome::first)
      << problem;
  // The asking side blocks while the app answers on this thread's loop.
  const auto ask = [&folder](std::function<bool(int)> wanted) {
    std::atomic<int> answer{-1};
    std::thread client([&] { answer = SingleInstance::showIfWanted(folder, wanted) ? 1 : 0; });
    QElapsedTimer waited;
    waited.start();
    while (answer < 0 && waited.elapsed() < 10'000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    client.join();
    return answer == 1;
  };
  EXPECT_FALSE(ask([](int) { return false; }));
  EXPECT_EQ(shows, 0);
  EXPECT_TRUE(ask([](int pid) { return pid == ::getpid(); }));
  EXPECT_EQ(shows, 1);
  EXPECT_FALSE(SingleInstance::showIfWanted(temp.path() / "nobody", [](int) { return true; }));
}

class InstallerModelTest : public InstallerCopiesTest {
protected:
  std::unique_ptr<InstallerModel> make(std::shared_ptr<Executor> folderQueue = nullptr) {
    InstallerActions actions;
    actions.folderQueue = std::move(folderQueue);
    actions.openFolder = [this](const fs::path& folder) { opened.push_back(folder); };
    actions.revealItem = [this](const fs::path& item) { revealed.push_back(item); };
    actions.raiseRunning = [this](const fs::path& bundle) {
      raiseAsked.push_back(bundle);
      return runningCopy;
    };
    actions.start = [this](const fs::path& bundle) {
      started.push_back(bundle);
      return startError;
    };
    actions.quit = [this] { ++quits; };
    return std::make_unique<InstallerModel>(running, folders, std::move(actions));
  }
  QGuiApplication& app = testing::qtApplication();
  std::vector<fs::path> opened, revealed, raiseAsked, started;
  bool runningCopy = false;
  std::optional<std::string> startError;
  int quits = 0;
};

TEST_F(InstallerModelTest, NothingInstalledOpensTheUsersApplicationsFolderAndStays) {
  auto model = make();
  EXPECT_EQ(model->title(), "Install Tamberlyn Host");
  EXPECT_EQ(model->primaryTitle(), "Open ~/Applications");
  EXPECT_TRUE(model->instructions().startsWith(
      "1. Move the Tamberlyn Host folder into ~/Applications, or /opt for everyone.\n2. "));
  model->openInstalledCopy();
  EXPECT_EQ(opened, std::vector<fs::path>{user});
  EXPECT_TRUE(fs::is_directory(user)); // made when missing
  EXPECT_EQ(quits, 0);
  model->showApp();
  EXPECT_EQ(revealed, std::vector<fs::path>{running});

  // Dragged in: the next refresh turns the button.
  writeBundle(user / "Tamberlyn Host", ours, "1200");
  model->refresh();
  EXPECT_EQ(model->primaryTitle(), "Open Tamberlyn Host");
}

TEST_F(InstallerModelTest, TheInstalledCopyIsRaisedOrStartedAndAFailedStartSaysWhy) {
  writeBundle(system / "Tamberlyn Host", ours, "1234");
  auto model = make();
  EXPECT_EQ(model->primaryTitle(), "Open Tamberlyn Host");
  EXPECT_EQ(model->instructions(),
            "A newer Tamberlyn Host (build 1234) is already in "
            "~/Applications or /opt. Open it instead of installing this older copy.");
  // It runs: raised, never started a second time.
  runningCopy = true;
  model->openInstalledCopy();
  EXPECT_EQ(raiseAsked, std::vector<fs::path>{system / "Tamberlyn Host"});
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(quits, 1);
  // It does not run and will not start: the reason, and the installer stays.
  runningCopy = false;
  startError = "Permission denied";
  model = make();
  model->openInstalledCopy();
  EXPECT_EQ(started, std::vector<fs::path>{system / "Tamberlyn Host"});
  EXPECT_EQ(model->issue(), "The installed Host couldn’t open. Try opening Tamberlyn Host from "
                            "~/Applications or /opt. Permission denied");
  EXPECT_EQ(quits, 1);
  // It starts: the installer hands over.
  startError.reset();
  model->openInstalledCopy();
  EXPECT_EQ(quits, 2);
}

// The window's looks at the folders run on their queue: a look returns at once, its answer comes
// back to the window's thread, and a look asked while one is out is that one.
TEST_F(InstallerModelTest, TheFoldersAreLookedAtOffTheWindowsThread) {
  auto model = make(std::make_shared<ThreadExecutor>("com.vellacourt.tamberlyn.test.folders"));
  EXPECT_EQ(model->primaryTitle(), "Open ~/Applications"); // the first look, before the window
  writeBundle(user / "Tamberlyn Host", ours, "1200");
  QSignalSpy changed(model.get(), &InstallerModel::changed);
  model->refresh();
  model->refresh();
  EXPECT_EQ(model->primaryTitle(), "Open ~/Applications"); // not yet published
  ASSERT_TRUE(changed.wait(10000));
  EXPECT_EQ(model->primaryTitle(), "Open Tamberlyn Host");
  EXPECT_EQ(changed.count(), 1);
  // Gone with a look out: the queue ends first, and nothing arrives afterwards.
  model->refresh();
  model.reset();
  QCoreApplication::processEvents();
}

} // namespace
} // namespace tamberlyn
