// The components' root scripts and the camera's user unit, run for real under /bin/sh on a
// temporary root with stand-ins for pkexec and systemctl: what lands where, with which owner,
// mode and text, and what removal leaves.
#include "host/components/microphone_install.h"
#include "host/components/systemd_camera_extension.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/linux/pkexec_administrator_runner.h"
#include "tests/support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeExecutable(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all);
}

struct stat statOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

const std::vector<MicrophoneInstall::ModuleLoad> modules{
    {"module-null-sink", "sink_name=feed sink_properties=\"device.description='Feed A'\""},
    {"module-remap-source", "source_name=mic master=feed.monitor"}};

class ComponentScripts : public ::testing::Test {
protected:
  ComponentScripts() {
    // A quote in every path: each stays one argument.
    root = folder.path() / "Team's root";
    bundle = folder.path() / "Team's Apps" / "Tamberlyn Host";
    driver = bundle / "TamberlynMicrophone.driver";
    fs::create_directories(driver / "Resources");
    std::ofstream(driver / "Info.json") << R"({"TamberlynDriverRevision": 2})";
    std::ofstream(driver / "Resources" / "note") << "x";
    // The bundle is the user's: theirs, and writable by anyone.
    for (const auto& path :
         {driver, driver / "Info.json", driver / "Resources", driver / "Resources" / "note"}) {
      ::chmod(path.c_str(), fs::is_directory(path) ? 0777 : 0666);
      EXPECT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    }
    layout = MicrophoneInstall::Layout::under(root);
  }

  TempFolder folder;
  fs::path root;
  fs::path bundle;
  fs::path driver;
  MicrophoneInstall::Layout layout;
  PkexecAdministratorRunner asRoot{{"/nonexistent/pkexec", "/bin/sh", true}};
};

TEST_F(ComponentScripts, InstallCopiesTheDriverRootOwnedAndWritesBothStartUpFiles) {
  asRoot.runAsAdministrator(MicrophoneInstall::installScript(layout, driver, modules));

  const auto installed = layout.installedDriver();
  EXPECT_EQ(installed, root / "usr/local/lib/audio-plugins/TamberlynMicrophone.driver");
  EXPECT_EQ(readText(installed / "Info.json"), R"({"TamberlynDriverRevision": 2})");
  for (const auto& path : {installed, installed / "Info.json", installed / "Resources",
                           installed / "Resources" / "note"}) {
    const auto status = statOf(path);
    EXPECT_EQ(status.st_uid, 0u) << path;
    EXPECT_EQ(status.st_gid, 0u) << path;
    EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u) << path;
  }

  EXPECT_EQ(layout.pulseDropIn(),
            root / "etc/pulse/default.pa.d/com.vellacourt.tamberlyn.microphone.pa");
  EXPECT_EQ(readText(layout.pulseDropIn()),
            "# Tamberlyn Microphone: the virtual microphone meeting apps record from.\n"
            ".nofail\n"
            "load-module module-null-sink sink_name=feed "
            "sink_properties=\"device.description='Feed A'\"\n"
            "load-module module-remap-source source_name=mic master=feed.monitor\n"
            ".fail\n");
  EXPECT_EQ(layout.pipewireDropIn(),
            root / "etc/pipewire/pipewire-pulse.conf.d/com.vellacourt.tamberlyn.microphone.conf");
  EXPECT_EQ(readText(layout.pipewireDropIn()),
            "# Tamberlyn Microphone: the virtual microphone meeting apps record from.\n"
            "pulse.cmd = [\n"
            "    { cmd = \"load-module\" args = \"module-null-sink sink_name=feed "
            "sink_properties=\\\"device.description='Feed A'\\\"\" flags = [ \"nofail\" ] }\n"
            "    { cmd = \"load-module\" args = \"module-remap-source source_name=mic "
            "master=feed.monitor\" flags = [ \"nofail\" ] }\n"
            "]\n");
  for (const auto& file : {layout.pulseDropIn(), layout.pipewireDropIn()})
    EXPECT_EQ(statOf(file).st_mode & 0777, 0644u) << file;

  // Installing again over the copy replaces it.
  std::ofstream(driver / "Info.json", std::ios::trunc) << R"({"TamberlynDriverRevision": 3})";
  fs::remove_all(driver / "Resources");
  asRoot.runAsAdministrator(MicrophoneInstall::installScript(layout, driver, modules));
  EXPECT_EQ(readText(installed / "Info.json"), R"({"TamberlynDriverRevision": 3})");
  EXPECT_FALSE(fs::exists(installed / "Resources"));

  // Removal leaves nothing of ours, and succeeds again with nothing there.
  asRoot.runAsAdministrator(MicrophoneInstall::removalScript(layout));
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_FALSE(fs::exists(layout.pulseDropIn()));
  EXPECT_FALSE(fs::exists(layout.pipewireDropIn()));
  EXPECT_NO_THROW(asRoot.runAsAdministrator(MicrophoneInstall::removalScript(layout)));
}

// The user's driver folder may hold a link to any file and a hard link to one of the same disk:
// root's copy keeps the link a link and makes the hard link a file of its own, and neither the
// link's target nor the hard link's other name changes owner or mode, nor goes at removal.
TEST_F(ComponentScripts, LinksInTheDriverFolderChangeNothingOutsideTheCopy) {
  const fs::path target = folder.path() / "linked-to";
  const fs::path otherName = folder.path() / "hard-linked";
  for (const auto& file : {target, otherName}) {
    std::ofstream(file) << file.filename().string();
    ::chmod(file.c_str(), 0666);
    ASSERT_EQ(::lchown(file.c_str(), 65534, 65534), 0);
  }
  fs::create_symlink(target, driver / "Resources" / "link");
  fs::create_hard_link(otherName, driver / "Resources" / "hard");

  asRoot.runAsAdministrator(MicrophoneInstall::installScript(layout, driver, modules));
  const auto resources = layout.installedDriver() / "Resources";
  ASSERT_TRUE(S_ISLNK(statOf(resources / "link").st_mode));
  EXPECT_EQ(fs::read_symlink(resources / "link"), target);
  const auto copy = statOf(resources / "hard");
  ASSERT_TRUE(S_ISREG(copy.st_mode));
  EXPECT_NE(copy.st_ino, statOf(otherName).st_ino);
  EXPECT_EQ(copy.st_uid, 0u);
  EXPECT_EQ(copy.st_mode & (S_IWGRP | S_IWOTH), 0u);
  EXPECT_EQ(readText(resources / "hard"), "hard-linked");

  asRoot.runAsAdministrator(MicrophoneInstall::removalScript(layout));
  for (const auto& file : {target, otherName}) {
    const auto status = statOf(file);
    EXPECT_EQ(status.st_uid, 65534u) << file;
    EXPECT_EQ(status.st_mode & 0777, 0666u) << file;
    EXPECT_EQ(readText(file), file.filename().string()) << file;
  }
}

TEST_F(ComponentScripts, AMissingCommandFailsWithItsOwnTextNotThePasswordOne) {
  // Through polkit, with every tool but chmod: the shell's 127 must not read as a refusal.
  const fs::path bin = folder.path() / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"mkdir", "rm", "cp", "chown"})
    fs::create_symlink(fs::path("/bin") / tool, bin / tool);
  const fs::path stub = folder.path() / "pkexec";
  writeExecutable(stub, "#!/bin/sh\nPATH='" + bin.string() + "' exec \"$2\" \"$3\"\n");
  PkexecAdministratorRunner throughPolkit({stub, "/bin/sh", false});
  try {
    throughPolkit.runAsAdministrator(MicrophoneInstall::installScript(layout, driver, modules));
    FAIL() << "the script succeeded without chmod";
  } catch (const AdministratorScriptFailed& failure) {
    const std::string text = failure.what();
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
    EXPECT_NE(text.find("chmod"), std::string::npos) << text;
  }
}

// A systemctl that records its arguments and fails the verbs it is told to.
class ComponentCameraUnit : public ::testing::Test {
protected:
  void SetUp() override {
    systemctl = folder.path() / "systemctl";
    calls = folder.path() / "calls";
  }
  std::shared_ptr<SystemdCameraExtension> make(const std::string& failing) {
    writeExecutable(systemctl, "#!/bin/sh\necho \"$*\" >> '" + calls.string() +
                                   "'\ncase \"$2\" in " + failing + ") exit 1;; esac\nexit 0\n");
    SystemdCameraExtension::Options options;
    options.main = main;
    options.background = background;
    options.systemctl = systemctl;
    options.unitFolder = folder.path() / "units";
    options.records = folder.path() / "data" / "camera-extension.json";
    options.team = "TEAM";
    options.serviceExecutable = folder.path() / "Team's Apps" / "tamberlyn-camera-service";
    options.hostExecutable = folder.path() / "Team's Apps" / "tamberlyn-host";
    options.bundled = {"34", "1.2"};
    return SystemdCameraExtension::create(options);
  }
  SystemExtensionRequests::Delegate delegate(bool replace = true) {
    SystemExtensionRequests::Delegate d;
    d.actionForReplacing = [this, replace](const SystemExtensionVersions& active,
                                           const SystemExtensionVersions&) {
      asked.push_back(active);
      return replace ? SystemExtensionRequests::ReplacementAction::replace
                     : SystemExtensionRequests::ReplacementAction::cancel;
    };
    d.finished = [this](SystemExtensionRequests::Result result) { finished.push_back(result); };
    d.failed = [this](const SystemExtensionError& error) { failures.push_back(error); };
    return d;
  }
  std::string records() { return readText(folder.path() / "data" / "camera-extension.json"); }

  TempFolder folder;
  fs::path systemctl;
  fs::path calls;
  SimScheduler sim;
  std::shared_ptr<Executor> main = sim.makeQueue("main");
  std::shared_ptr<Executor> background = sim.makeQueue("background");
  std::vector<SystemExtensionVersions> asked;
  std::vector<SystemExtensionRequests::Result> finished;
  std::vector<SystemExtensionError> failures;
};

TEST_F(ComponentCameraUnit, ActivationEnablesTheUnitAndRecordsIt) {
  auto camera = make("none");
  camera->activate("com.vellacourt.tamberlyn.host.camera", delegate());
  sim.runUntilIdle();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(asked.empty());
  const auto unit = folder.path() / "units" / "com.vellacourt.tamberlyn.host.camera.service";
  const std::string apps = (folder.path() / "Team's Apps").string();
  EXPECT_EQ(readText(unit), "[Unit]\nDescription=Tamberlyn Camera\n\n[Service]\nExecStart=\"" +
                                apps + "/tamberlyn-camera-service\" --host-executable \"" + apps +
                                "/tamberlyn-host\"\nRestart=on-failure\n\n[Install]\n"
                                "WantedBy=default.target\n");
  EXPECT_EQ(readText(calls), "--user daemon-reload\n--user enable "
                             "com.vellacourt.tamberlyn.host.camera.service\n--user start "
                             "com.vellacourt.tamberlyn.host.camera.service\n");
  const auto parsed = Components::parseExtensionRecords(records());
  EXPECT_TRUE(Components::cameraExtensionEnabled(parsed, "TEAM"));

  // Activating again asks about the active versions; keeping them fails as cancelled.
  camera->activate("com.vellacourt.tamberlyn.host.camera", delegate(false));
  sim.runUntilIdle();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (SystemExtensionVersions{"34", "1.2"}));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code, 11);

  // Replacing restarts the running service.
  camera->activate("com.vellacourt.tamberlyn.host.camera", delegate(true));
  sim.runUntilIdle();
  EXPECT_EQ(finished.size(), 2u);
  EXPECT_NE(readText(calls).find("--user restart com.vellacourt.tamberlyn.host.camera.service"),
            std::string::npos);

  // Deactivation removes the unit and the record.
  camera->deactivate("com.vellacourt.tamberlyn.host.camera", delegate());
  sim.runUntilIdle();
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(finished.back(), SystemExtensionRequests::Result::completed);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(records(), R"({"extensions":[]})");
}

TEST_F(ComponentCameraUnit, NoUserManagerFailsAndAServiceThatWontStopGoesAtRestart) {
  make("daemon-reload")->activate("camera", delegate());
  sim.runUntilIdle();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].description, SystemdCameraExtension::noUserManagerText);
  EXPECT_NE(failures[0].domain, SystemExtensionError::systemExtensionDomain);

  make("stop")->deactivate("camera", delegate());
  sim.runUntilIdle();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], SystemExtensionRequests::Result::willCompleteAfterReboot);
  EXPECT_EQ(
      Components::cameraExtensionPending(Components::parseExtensionRecords(records()), "TEAM"),
      CameraExtensionPending::removalAfterRestart);
}

} // namespace
} // namespace tamberlyn
