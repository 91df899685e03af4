/*
 * Runs the controller's uninstall against fakes and a temporary folder and checks the steps it
 * shows, what it removes or keeps, and the notes it ends with. The fixture lays out files and
 * keychain items, make() builds the controller and records its published states, and run() starts
 * the uninstall, drains the simulated queues and releases the journal stop the run waits for.
 * Tests set up the fakes before the step that reads them; those that uninstall repeatedly drop the
 * subscription and controller and clear the recorded states in between. One test needs no
 * controller and executes the combined administrator script in a real shell.
 */
#include "host/activity/host_activity_journal.h"
#include "host/core/host_controller.h"
#include "kit/journal/diagnostic_key_store.h"
#include "kit/runtime/sim_scheduler.h"
#include "kit/transport/memory_stream.h"
#include "platform/linux/freedesktop_trash.h"
#include "platform/sim/fake_keychain.h"
#include "platform/sim/memory_settings_store.h"
#include "platform/sim/recording_advertiser.h"
#include "platform/sim/sim_login_item.h"
#include "platform/sim/sim_trash.h"
#include "tests/host/core/support/device_simulator.h"
#include "tests/host/core/support/fake_host_services.h"
#include "tests/support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DeviceSimulator;
using testing::TempFolder;
using Step = UninstallStep;

// Hands every connection to the controller and remembers whether listening stopped.
class ListeningBackend final : public DeviceListenerBackend {
public:
  explicit ListeningBackend(std::shared_ptr<Executor> queue) : queue_(std::move(queue)) {}
  class Fake final : public Listening {
  public:
    explicit Fake(ListeningBackend& owner) : owner_(owner) {}
    void cancel() override { owner_.cancelled = true; }
    std::uint16_t port() const override { return 47100; }
    void updateKeys(std::vector<PreSharedKey>) override {}

  private:
    // A plain reference, so the backend has to outlive the listener. In the fixture `backend` is
    // declared before `controller` and is therefore destroyed after it.
    ListeningBackend& owner_;
  };
  std::unique_ptr<Listening> listen(std::vector<PreSharedKey>, std::uint16_t,
                                    Handlers handlers) override {
    // Kept so that a test can play the network and hand a connection to the controller through
    // `current.onConnection`.
    current = handlers;
    // Posted rather than called directly, so the caller has the returned listener before it hears
    // that it is ready.
    queue_->post([onState = handlers.onState] { onState(State::ready, {}); });
    return std::make_unique<Fake>(*this);
  }
  Handlers current;
  bool cancelled = false;

private:
  std::shared_ptr<Executor> queue_;
};

class RecordingRunner final : public AdministratorRunner {
public:
  std::vector<std::string> scripts;
  std::optional<std::string> error;
  void runAsAdministrator(std::string_view script) override {
    scripts.emplace_back(script);
    if (error)
      throw AdministratorScriptFailed(*error);
  }
};

class ScriptedLoginInstaller final : public LoginAccessInstaller {
public:
  std::optional<std::string> install(const LoginAccess::AccessFile&) override {
    return std::nullopt;
  }
  std::optional<std::string> remove() override { return std::nullopt; }
  // This text is the login access part that the system parts test expects to find in the
  // administrator script.
  std::optional<std::string> uninstallScript() const override {
    return std::string("remove login access");
  }
};

// Creates the missing parent folders and replaces an existing file, so tests can also use it to
// restore a file between runs.
void writeText(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

class UninstallTest : public ::testing::Test {
protected:
  // Puts in place what an uninstall has to deal with: three keychain items, the data folder with a
  // secret and a journal, the settings and the launcher entry. The meeting list is the user's own
  // and must survive. The camera and microphone start as not installed; tests that need them set
  // their ids before make().
  UninstallTest() {
    keychain.putItem(true, std::string(secureTrustStoreService), std::string(trustStoreAccount),
                     Bytes{'[', ']'}, std::string(trustStoreAccessGroup));
    keychain.putItem(false, std::string(legacyTrustStoreService), std::string(trustStoreAccount),
                     Bytes{2});
    keychain.putItem(true, std::string(hostActivityService),
                     std::string(DiagnosticKeyStore::account), Bytes{3},
                     std::string(diagnosticKeyAccessGroup));
    writeText(dataFolder / "trusted-devices.json", "secrets");
    writeText(dataFolder / "Diagnostics" / "journal", "sealed");
    writeText(settingsFile, "{}");
    writeText(temp.path() / "config" / "tamberlyn" / "meetings.json", "[]");
    writeText(launcher, "[Desktop Entry]");
    writeText(bundle / "Info.json", R"({"CFBundleIdentifier": "com.vellacourt.tamberlyn.host"})");
    fakes.virtualDevices->cameraID.reset();
    fakes.virtualDevices->microphoneID.reset();
  }

  // Builds the controller from the fixture's current state, so change the fakes and `realTrash`
  // first. It can be called again once `subscription` and `controller` have been dropped.
  void make() {
    HostController::Setup setup;
    setup.settings = std::make_shared<MemorySettingsStore>();
    setup.services = fakes.services(false);
    setup.services.administrator = runner;
    setup.services.loginAccessInstaller = std::make_shared<ScriptedLoginInstaller>();
    setup.mainQueue = main;
    setup.networkQueue = net;
    setup.makeInputQueue = [this] { return sim.makeQueue("input"); };
    setup.identity = HostIdentity{"8D2F3A10-55B4-4C1E-9E0F-1A2B3C4D5E6F", "Studio computer", "1.4",
                                  "Workstation1,1"};
    setup.stores.mode = HostTrustMode::keychain;
    setup.stores.secure = makeSecureTrustStore(keychain.operations());
    setup.listenerBackend = backend;
    setup.advertiser = std::make_shared<RecordingAdvertiser>();
    setup.loginItem = loginItem;
    setup.backgroundQueue = sim.makeQueue("background");
    auto& parts = setup.uninstall;
    // A real trash wins when a test has set one. The cast gives both branches of the conditional
    // the same type.
    parts.trash = realTrash ? realTrash : std::static_pointer_cast<Trash>(trash);
    parts.keychain = keychain.operations();
    parts.dataFolder = dataFolder;
    parts.settingsFile = settingsFile;
    parts.launcherEntries = {launcher};
    parts.bundle = bundle;
    parts.resetActivity = [this] { calls.push_back("reset activity"); };
    // Only stores the callback. The run stays paused at this point until a test calls
    // `stoppedJournal`, which lets it look at the state in between.
    parts.stopJournal = [this](std::function<void()> done) {
      calls.push_back("stop journal");
      stoppedJournal = std::move(done);
    };
    controller = HostController::create(std::move(setup));
    // Lets the start-up work, such as the posted ready state, finish before states are recorded.
    sim.advance(1s);
    // The state is dereferenced unchecked, so this relies on each delivered state holding a value.
    subscription = controller->uninstallState.observe(
        [this](const std::optional<UninstallState>& state) { states.push_back(*state); });
  }

  // Starts the uninstall and runs it, the journal stopping at once.
  void run() {
    controller->uninstall();
    sim.runUntilIdle();
    // Empty when the run never asked for the journal to stop. The exchange clears the member
    // before the call, so the same callback can't be used twice.
    if (stoppedJournal)
      std::exchange(stoppedJournal, nullptr)();
    sim.runUntilIdle();
  }

  // Empty both before an uninstall starts and while it is running, so a value here means that the
  // run has ended.
  std::optional<HostUninstallResult> result() const {
    const auto state = controller->uninstallState.get();
    if (!state)
      return std::nullopt;
    if (const auto* finished = std::get_if<HostUninstallResult>(&state->value))
      return *finished;
    return std::nullopt;
  }

  // Keeps one entry for each running state published, repeats included, so a step that was shown
  // twice is visible to the tests.
  std::vector<Step> stepsShown() const {
    std::vector<Step> steps;
    for (const auto& state : states)
      if (const auto* running = std::get_if<UninstallState::Running>(&state.value))
        steps.push_back(running->step);
    return steps;
  }

  // Comes first because the queues below are made from it by their initialisers, and members are
  // initialised in the order of declaration.
  SimScheduler sim;
  std::shared_ptr<Executor> main = sim.makeQueue("main");
  std::shared_ptr<Executor> net = sim.makeQueue("network");
  std::shared_ptr<Executor> deviceQueue = sim.makeQueue("device");
  std::shared_ptr<ListeningBackend> backend = std::make_shared<ListeningBackend>(net);
  fakes::FakeHostServices fakes;
  FakeKeychain keychain;
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<SimTrash> trash = std::make_shared<SimTrash>();
  std::shared_ptr<Trash> realTrash;
  std::shared_ptr<SimLoginItem> loginItem = std::make_shared<SimLoginItem>();
  // Has to stay above the paths below, which are built from it.
  TempFolder temp;
  fs::path dataFolder = temp.path() / "data" / "Tamberlyn Host";
  fs::path settingsFile =
      temp.path() / "config" / "tamberlyn" / "com.vellacourt.tamberlyn.host.json";
  fs::path launcher =
      temp.path() / "data" / "applications" / "com.vellacourt.tamberlyn.host.desktop";
  fs::path bundle = temp.path() / "opt" / "Tamberlyn Host";
  std::vector<std::string> calls;
  std::function<void()> stoppedJournal;
  std::shared_ptr<HostController> controller;
  std::vector<UninstallState> states;
  // Declared last so that it is destroyed first, while `states`, which its callback writes to,
  // still exists.
  Subscription subscription;
};

TEST_F(UninstallTest, ACleanRunGoesStepByStepAndLeavesNothingButTheUsersOwnFiles) {
  loginItem->current = LoginItem::Status::enabled;
  make();
  // A device in a session hears why it ends.
  auto ends = MemoryStream::makePair(net, deviceQueue);
  DeviceSimulator device(ends.second);
  device.start();
  // Posted to the network queue, the same queue the fake listener reports on. `current` is read
  // only when the task runs.
  net->post([this, end = ends.first] { backend->current.onConnection(end); });
  sim.runUntilIdle();
  ASSERT_EQ(controller->sessionCount(), 1u);

  controller->uninstall();
  sim.runUntilIdle();
  // Waiting for the journal: the sessions are over, the panel reset first.
  EXPECT_EQ(calls, (std::vector<std::string>{"reset activity", "stop journal"}));
  ASSERT_TRUE(device.error());
  EXPECT_EQ(device.error()->code, SessionError::Code::busy);
  EXPECT_EQ(device.error()->message, "Tamberlyn Host is being removed from this computer.");
  EXPECT_EQ(stepsShown(), std::vector<Step>{Step::sessions});
  std::exchange(stoppedJournal, nullptr)();
  sim.runUntilIdle();

  // Each step shows once, in order, with exactly the earlier steps done; `app` is done but the
  // final state carries only the result.
  ASSERT_EQ(stepsShown(), std::vector<Step>(allUninstallSteps.begin(), allUninstallSteps.end()));
  // State i must list the first i steps as done: none for i = 0, the first two for i = 2.
  // `std::get` throws if a result turns up among them.
  for (std::size_t i = 0; i < allUninstallSteps.size(); ++i) {
    const auto& running = std::get<UninstallState::Running>(states[i].value);
    EXPECT_EQ(running.done,
              std::set<Step>(allUninstallSteps.begin(), allUninstallSteps.begin() + i));
    EXPECT_TRUE(running.notes.empty());
  }
  // Seven running states, one for each step, and the result.
  ASSERT_EQ(states.size(), 8u);
  EXPECT_EQ(result(), (HostUninstallResult{true, {}}));

  // Nothing installed: no administrator prompt.
  EXPECT_TRUE(runner->scripts.empty());
  EXPECT_EQ(loginItem->current, LoginItem::Status::notRegistered);
  EXPECT_FALSE(fs::exists(launcher));
  EXPECT_EQ(keychain.itemCount(), 0u);
  // The secret file is gone before the folder went to the trash; the folder and the app went.
  EXPECT_FALSE(fs::exists(dataFolder / "trusted-devices.json"));
  // The simulated trash notes the path and leaves the files where they are. That makes it possible
  // to see that the secret was deleted separately and not just moved along with its folder.
  EXPECT_TRUE(fs::exists(dataFolder / "Diagnostics" / "journal"));
  EXPECT_EQ(trash->moved, (std::vector<fs::path>{dataFolder, bundle}));
  // The settings file went; the user's meeting list beside it stays.
  EXPECT_FALSE(fs::exists(settingsFile));
  EXPECT_TRUE(fs::exists(temp.path() / "config" / "tamberlyn" / "meetings.json"));

  // Once per process.
  controller->uninstall();
  sim.runUntilIdle();
  EXPECT_EQ(states.size(), 8u);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(UninstallTest, SystemPartsRunInOnePromptAndAFailureIsNotedThenTheRunGoesOn) {
  struct Case {
    const char* name;
    bool microphone;
    bool loginAccess;
    std::optional<std::string> error;
    std::string script; // the parts, in order; empty: no prompt
  } cases[] = {
      {"nothing", false, false, std::nullopt, ""},
      {"microphone only", true, false, std::nullopt, "remove the microphone"},
      {"login access only", false, true, std::nullopt, "remove login access"},
      {"both", true, true, std::nullopt, "remove the microphone|remove login access"},
      {"cancelled", true, true, "The installer was cancelled.",
       "remove the microphone|remove login access"},
  };
  // Each case builds a new controller on the same fakes, so what the previous case recorded is
  // cleared first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.virtualDevices->microphoneID =
        c.microphone ? std::optional<std::uint32_t>(7) : std::nullopt;
    fakes.loginAccess->version =
        c.loginAccess ? std::optional<std::string>("2.1 (57)") : std::nullopt;
    runner->scripts.clear();
    runner->error = c.error;
    fakes.virtualDevices->removedByScript = 0;
    writeText(bundle / "Info.json", R"({"CFBundleIdentifier": "com.vellacourt.tamberlyn.host"})");
    // The fake's counter runs on across the cases, so the check below compares with the value from
    // before this run.
    const int feedStops = fakes.virtualMicrophone->stopCount;
    states.clear();
    make();
    run();
    if (c.script.empty()) {
      EXPECT_TRUE(runner->scripts.empty());
    } else {
      ASSERT_EQ(runner->scripts.size(), 1u);
      std::vector<std::string> parts;
      std::string expected = c.script;
      // Splits the expected text at the bars. For "remove the microphone|remove login access" the
      // bar is at 21: the first 21 characters become a part, 22 are erased, and the rest is added
      // after the loop.
      for (std::size_t at; (at = expected.find('|')) != std::string::npos;) {
        parts.push_back(expected.substr(0, at));
        expected.erase(0, at + 1);
      }
      parts.push_back(expected);
      EXPECT_EQ(runner->scripts[0], systemPartsScript(parts));
      // The feed is stopped once whenever there is a script, even if login access is its only
      // part.
      EXPECT_EQ(fakes.virtualMicrophone->stopCount, feedStops + 1);
    }
    const auto ended = result();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->appRemoved);
    // A cancelled prompt loses both parts, since they share one script, and gives a single note
    // naming both. The app is removed all the same.
    if (c.error) {
      EXPECT_EQ(ended->notes,
                std::vector<std::string>{"Tamberlyn Microphone and login window access stay: " +
                                         *c.error});
      EXPECT_EQ(fakes.virtualDevices->removedByScript, 0);
    } else {
      EXPECT_TRUE(ended->notes.empty());
      // The fake counts a removal only when the script ran through and the microphone was part of
      // it.
      EXPECT_EQ(fakes.virtualDevices->removedByScript, c.microphone ? 1 : 0);
    }
    // The run went on to the startup step either way.
    EXPECT_EQ(stepsShown().size(), allUninstallSteps.size());
    // The subscription goes before the controller it observes, so taking the controller down adds
    // no states.
    subscription = {};
    controller.reset();
  }
}

// The script the runner gets, run for real: a failed first part is not hidden by a second that
// succeeds, every part runs, and the elevation's "refused" status never comes out of it.
TEST(UninstallSystemPartsScript, FailsWhenAnyPartFailedAndRunsEveryPart) {
  TempFolder temp;
  const auto marker = (temp.path() / "second-ran").string();
  struct Case {
    std::string first;
    std::string second;
    // Whether the whole script should end with status 0. The marker must exist in all four cases,
    // so even a first part that says `exit 3` may not end the script before the second has run.
    bool succeeds;
  } cases[] = {
      {"exit 3", "touch '" + marker + "'", false},
      {"true", "touch '" + marker + "' && exit 2", false},
      {"exit 127", "touch '" + marker + "'", false},
      {"true", "touch '" + marker + "'", true},
  };
  for (const auto& c : cases) {
    // A marker left by the previous case would make it look as if the second part had run.
    fs::remove(marker);
    const auto script = systemPartsScript({c.first, c.second});
    const auto path = temp.path() / "script.sh";
    writeText(path, script);
    // `std::system` returns a wait status, not the exit code, so WIFEXITED has to hold before
    // WEXITSTATUS means anything.
    const int status = std::system(("/bin/sh '" + path.string() + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << script;
    EXPECT_EQ(WEXITSTATUS(status) == 0, c.succeeds) << script;
    // A part that exits with 127 must still count as a failure, but under a different status.
    EXPECT_NE(WEXITSTATUS(status), 127) << script;
    EXPECT_TRUE(fs::exists(marker)) << script;
  }
}

TEST_F(UninstallTest, CameraNotesComeFirstAndADoubleReportResumesOnce) {
  auto& system = *fakes.systemExtensions;
  // An id makes the camera count as installed, so the run sends a removal request and waits for
  // its answer.
  fakes.virtualDevices->cameraID = "4";
  loginItem->failure = "the autostart folder is read-only";
  make();
  ASSERT_TRUE(controller->cameraInstalled.get());
  const int feedStops = fakes.virtualCamera->stopCount;
  // Goes no further than the camera step, because the fake system answers only when the test tells
  // it to.
  run();
  EXPECT_EQ(stepsShown().back(), Step::camera);
  EXPECT_EQ(fakes.virtualCamera->stopCount, feedStops + 1);
  // The launch check asked first; the uninstall's request is the last.
  ASSERT_FALSE(system.requests.empty());
  // Not an activation, so this is the request to remove the camera.
  EXPECT_FALSE(system.requests.back().activation);
  // The system asks for approval, then reports the end: only the first report resumes.
  system.needApproval();
  sim.runUntilIdle();
  // This late answer would add the restart note if it counted. The step after the camera must
  // appear once, and the only note must be the one about the login item.
  system.finish(SystemExtensionRequests::Result::willCompleteAfterReboot);
  sim.runUntilIdle();
  auto steps = stepsShown();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), Step::systemParts), 1);
  ASSERT_TRUE(result());
  EXPECT_EQ(result()->notes,
            std::vector<std::string>{"Open at login couldn’t be removed: the autostart folder is "
                                     "read-only"});

  // A removal that needs a restart: its note is the first.
  subscription = {};
  controller.reset();
  // Requests from the first run would otherwise be mixed with those of the new controller.
  system.requests.clear();
  states.clear();
  writeText(bundle / "Info.json", R"({"CFBundleIdentifier": "com.vellacourt.tamberlyn.host"})");
  make();
  run();
  // The same answer as before, but now it is the first report, so its note appears, ahead of the
  // login item's.
  system.finish(SystemExtensionRequests::Result::willCompleteAfterReboot);
  sim.runUntilIdle();
  ASSERT_TRUE(result());
  EXPECT_EQ(result()->notes,
            (std::vector<std::string>{
                "Tamberlyn Camera has stopped and is deleted when you restart this computer. "
                "Restart before installing Tamberlyn Host again.",
                "Open at login couldn’t be removed: the autostart folder is read-only"}));

  // A failed request, and one the system never answers.
  subscription = {};
  controller.reset();
  states.clear();
  // With the login item working again, the notes below can come only from the camera.
  loginItem->failure.reset();
  writeText(bundle / "Info.json", R"({"CFBundleIdentifier": "com.vellacourt.tamberlyn.host"})");
  make();
  run();
  // Only the message reaches the note; the error's domain and code are left out.
  system.fail({"OSSystemExtensionErrorDomain", 4, "Extension not found"});
  sim.runUntilIdle();
  ASSERT_TRUE(result());
  EXPECT_EQ(result()->notes, std::vector<std::string>{"Tamberlyn Camera: Extension not found"});
  subscription = {};
  controller.reset();
  states.clear();
  writeText(bundle / "Info.json", R"({"CFBundleIdentifier": "com.vellacourt.tamberlyn.host"})");
  make();
  run();
  // The queues are idle and nobody has answered, so only the passing of time can move the run on.
  // Sixty simulated seconds are enough for it to give up and finish.
  EXPECT_FALSE(result());
  sim.advance(60s);
  ASSERT_TRUE(result());
  EXPECT_EQ(result()->notes,
            std::vector<std::string>{"Tamberlyn Camera: The system didn’t answer."});
}

TEST_F(UninstallTest, ALockedKeychainEndsTheRunWithTheAppAndTheDataKept) {
  make();
  // Locked only after make(), so the controller has started with a readable keychain and the lock
  // affects just the uninstall.
  keychain.setLocked(true);
  run();
  EXPECT_EQ(stepsShown().back(), Step::data);
  EXPECT_EQ(result(),
            (HostUninstallResult{false,
                                 {"Local data couldn’t be cleared. Reopen Tamberlyn Host and retry "
                                  "Uninstall."}}));
  // The run ends at the data step, before the app's turn. The secrets, the settings and the bundle
  // are all still there, so the user can reopen the app and try again as the note says.
  EXPECT_TRUE(trash->moved.empty());
  EXPECT_TRUE(fs::exists(dataFolder / "trusted-devices.json"));
  EXPECT_TRUE(fs::exists(settingsFile));
  EXPECT_TRUE(fs::exists(bundle));
}

TEST_F(UninstallTest, SettingsThatStayEndTheRunWithTheirNote) {
  // Something that cannot be unlinked where the settings file should be.
  fs::remove(settingsFile);
  // Writing "inside" turns the settings path into a folder that isn't empty. The file had to be
  // removed first, since a folder can't be created over it.
  writeText(settingsFile / "inside", "x");
  make();
  run();
  EXPECT_EQ(result(),
            (HostUninstallResult{false,
                                 {"Settings couldn’t be cleared. Reopen Tamberlyn Host and retry "
                                  "Uninstall."}}));
  // A settings link goes; the file it points at stays.
  subscription = {};
  controller.reset();
  states.clear();
  // The path is a folder at this point, so it takes a recursive removal before the link can be
  // created.
  fs::remove_all(settingsFile);
  writeText(temp.path() / "elsewhere.json", "{}");
  fs::create_symlink(temp.path() / "elsewhere.json", settingsFile);
  make();
  run();
  ASSERT_TRUE(result());
  EXPECT_TRUE(result()->appRemoved);
  // `symlink_status` looks at the link itself. A plain `exists` follows links, so it couldn't tell
  // a removed link from one whose target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(settingsFile)));
  EXPECT_TRUE(fs::exists(temp.path() / "elsewhere.json"));
}

TEST_F(UninstallTest, AnAppThatCannotGoToTheTrashAsksForTheDrag) {
  const std::string drag = "Move the Tamberlyn Host folder to the Trash in Files to finish.";
  // No data folder, so only the app meets the failing trash.
  fs::remove_all(dataFolder);
  trash->failure = "Permission denied";
  make();
  run();
  EXPECT_EQ(result(), (HostUninstallResult{false, {drag}}));
  // The last state is the result, so the one before it is the last running state. It must be at
  // the app step with the data step already done.
  const auto& last = std::get<UninstallState::Running>(states[states.size() - 2].value);
  EXPECT_EQ(last.step, Step::app);
  EXPECT_EQ(last.done.count(Step::data), 1u);

  // A folder that does not say it is this app is never trashed.
  for (const std::string_view info : {"", R"({"CFBundleIdentifier": "org.example.other"})"}) {
    subscription = {};
    controller.reset();
    states.clear();
    // The trash works again here, so a refusal can come only from the check of Info.json.
    trash->failure.reset();
    trash->moved.clear();
    // An empty `info` stands for a bundle with no Info.json at all; the other case has one with a
    // different identifier.
    fs::remove(bundle / "Info.json");
    if (!info.empty())
      writeText(bundle / "Info.json", info);
    make();
    run();
    EXPECT_EQ(result(), (HostUninstallResult{false, {drag}})) << info;
    EXPECT_TRUE(trash->moved.empty());
  }
}

// With the real trash in a temporary data folder: the app and the data land there with their
// info files, and no copy of the device secrets is left anywhere.
TEST_F(UninstallTest, TheRealTrashGetsTheDataAndTheAppButNeverTheSecrets) {
  // Lies inside the temporary folder, so the search at the end covers the trash as well.
  const auto trashFolder = temp.path() / "data" / "Trash";
  realTrash = std::make_shared<FreedesktopTrash>(trashFolder, ::getuid());
  make();
  run();
  EXPECT_EQ(result(), (HostUninstallResult{true, {}}));
  EXPECT_FALSE(fs::exists(dataFolder));
  EXPECT_FALSE(fs::exists(bundle));
  // The data folder and the app folder have the same name. The data arrives first and keeps it, so
  // the app is stored as "Tamberlyn Host.2", and each info file follows the name of its entry.
  EXPECT_TRUE(fs::exists(trashFolder / "files" / "Tamberlyn Host" / "Diagnostics" / "journal"));
  EXPECT_TRUE(fs::exists(trashFolder / "files" / "Tamberlyn Host.2" / "Info.json"));
  EXPECT_TRUE(fs::exists(trashFolder / "info" / "Tamberlyn Host.trashinfo"));
  EXPECT_TRUE(fs::exists(trashFolder / "info" / "Tamberlyn Host.2.trashinfo"));
  // Walks the whole temporary tree, trash included, so a secrets file that was moved instead of
  // deleted would be found.
  for (const auto& entry : fs::recursive_directory_iterator(temp.path()))
    EXPECT_NE(entry.path().filename(), "trusted-devices.json") << entry.path();
}

} // namespace
} // namespace tamberlyn
