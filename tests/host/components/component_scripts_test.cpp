// The components' root scripts and the camera's user unit, run for real under /bin/sh on a
// temporary root with stand-ins for pkexec and systemctl: what lands where, with which owner,
// mode and text, and what removal leaves.
#include "host/components/camera_loopback_install.h"
#include "host/components/microphone_install.h"
#include "host/components/systemd_camera_extension.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/bundle_signature.h"
#include "platform/linux/pkexec_administrator_runner.h"
#include "tests/support/temp_folder.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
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

  // The script for the driver as the app checked it just now.
  std::string install() const {
    return MicrophoneInstall::installScript(layout, driver, modules,
                                            MicrophoneInstall::driverFiles(bundle));
  }

  // The script's error text; nothing when it succeeded.
  std::optional<std::string> run(const std::string& script) {
    try {
      asRoot.runAsAdministrator(script);
    } catch (const AdministratorScriptFailed& failure) {
      return std::string(failure.what());
    }
    return std::nullopt;
  }

  TempFolder folder;
  fs::path root;
  fs::path bundle;
  fs::path driver;
  MicrophoneInstall::Layout layout;
  PkexecAdministratorRunner asRoot{{"/nonexistent/pkexec", "/bin/sh", true}};
};

TEST_F(ComponentScripts, InstallCopiesTheDriverRootOwnedAndWritesBothStartUpFiles) {
  asRoot.runAsAdministrator(install());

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
  asRoot.runAsAdministrator(install());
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
// root refuses the copy, installs nothing, and neither the link's target nor the hard link's
// other name changes owner or mode, nor goes at the removal that follows.
TEST_F(ComponentScripts, LinksInTheDriverFolderAreRefusedAndChangeNothingOutside) {
  const fs::path target = folder.path() / "linked-to";
  const fs::path otherName = folder.path() / "hard-linked";
  for (const auto& file : {target, otherName}) {
    std::ofstream(file) << file.filename().string();
    ::chmod(file.c_str(), 0666);
    ASSERT_EQ(::lchown(file.c_str(), 65534, 65534), 0);
  }
  fs::create_symlink(target, driver / "Resources" / "link");
  fs::create_hard_link(otherName, driver / "Resources" / "hard");

  // The app may refuse to read such a driver already; otherwise root refuses to copy it.
  std::optional<std::string> refused;
  try {
    refused = run(install());
  } catch (const std::runtime_error& unreadable) {
    refused = unreadable.what();
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(fs::exists(layout.installedDriver() / "Resources" / "link"));
  EXPECT_FALSE(fs::exists(layout.installedDriver() / "Resources" / "hard"));

  EXPECT_EQ(run(MicrophoneInstall::removalScript(layout)), std::nullopt);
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
  for (const char* tool :
       {"mkdir", "rm", "cp", "chown", "mktemp", "find", "sort", "cmp", "base64", "sha256sum", "mv"})
    fs::create_symlink(fs::path("/bin") / tool, bin / tool);
  const fs::path stub = folder.path() / "pkexec";
  writeExecutable(stub, "#!/bin/sh\nPATH='" + bin.string() + "' exec \"$2\" \"$3\"\n");
  PkexecAdministratorRunner throughPolkit({stub, "/bin/sh", false});
  try {
    throughPolkit.runAsAdministrator(install());
    FAIL() << "the script succeeded without chmod";
  } catch (const AdministratorScriptFailed& failure) {
    const std::string text = failure.what();
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
    EXPECT_NE(text.find("chmod"), std::string::npos) << text;
  }
}

// What root makes does not depend on the umask of whoever started the install: under 000 the
// folders every user's sound server reads from would otherwise be writable by anyone.
TEST_F(ComponentScripts, RootsFoldersAndFilesIgnoreTheCallersUmask) {
  const mode_t previous = ::umask(0);
  const auto outcome = run(install());
  ::umask(previous);
  ASSERT_EQ(outcome, std::nullopt);
  for (const auto& [path, mode] :
       std::vector<std::pair<fs::path, mode_t>>{{layout.pluginFolder, 0755},
                                                {layout.installedDriver(), 0755},
                                                {layout.installedDriver() / "Resources", 0755},
                                                {layout.installedDriver() / "Info.json", 0644},
                                                {layout.pulseDropInFolder, 0755},
                                                {layout.pipewireDropInFolder, 0755},
                                                {layout.pipewireDropInFolder.parent_path(), 0755},
                                                {layout.pulseDropIn(), 0644},
                                                {layout.pipewireDropIn(), 0644}})
    EXPECT_EQ(statOf(path).st_mode & 07777, mode) << path;
  EXPECT_EQ(TempFolder::entries(layout.pluginFolder),
            std::set<std::string>{"TamberlynMicrophone.driver"});
}

// The user changes the driver folder while the password prompt is open (after the app checked
// it): the script refuses anything but the checked files in a real folder, never changes the
// modes or owners of what a link points at, and leaves nothing installed.
struct DriverSwap {
  std::string name;
  // Given the driver folder and a tree of another user's files beside it.
  std::function<void(const fs::path& driver, const fs::path& theirs)> change;
};

void PrintTo(const DriverSwap& swap, std::ostream* out) {
  *out << swap.name;
}

class ComponentDriverSwap : public ComponentScripts,
                            public ::testing::WithParamInterface<DriverSwap> {};

TEST_P(ComponentDriverSwap, RootChangesOnlyItsOwnCheckedCopy) {
  // Another user's tree, writable by all, as /tmp and /dev/null are.
  const fs::path theirs = folder.path() / "theirs";
  fs::create_directories(theirs / "Resources");
  std::ofstream(theirs / "Info.json") << R"({"TamberlynDriverRevision": 2})";
  std::ofstream(theirs / "Resources" / "note") << "x";
  const std::vector<std::pair<fs::path, mode_t>> theirModes{{theirs, 01777},
                                                            {theirs / "Resources", 0777},
                                                            {theirs / "Info.json", 0666},
                                                            {theirs / "Resources" / "note", 0666}};
  for (const auto& [path, mode] : theirModes) {
    ::chmod(path.c_str(), mode);
    ASSERT_EQ(::lchown(path.c_str(), 4242, 4242), 0);
  }
  const std::string script = install();
  GetParam().change(driver, theirs);
  const auto outcome = run(script);

  for (const auto& [path, mode] : theirModes) {
    EXPECT_EQ(statOf(path).st_mode & 07777, mode) << path;
    EXPECT_EQ(statOf(path).st_uid, 4242u) << path;
  }
  EXPECT_EQ(outcome, std::string(MicrophoneInstall::driverMismatchMessage));
  EXPECT_EQ(TempFolder::entries(layout.pluginFolder), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(layout.pulseDropIn()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ComponentDriverSwap,
                         ::testing::Values(
                             // Even the same files behind a link: not the folder checked.
                             DriverSwap{"folderSwappedForALinkToTheSameFiles",
                                        [](const fs::path& driver, const fs::path& theirs) {
                                          fs::remove_all(driver);
                                          fs::create_directory_symlink(theirs, driver);
                                        }},
                             DriverSwap{"folderSwappedForALinkToOtherFiles",
                                        [](const fs::path& driver, const fs::path& theirs) {
                                          std::ofstream(theirs / "Resources" / "other") << "y";
                                          fs::remove_all(driver);
                                          fs::create_directory_symlink(theirs, driver);
                                        }},
                             DriverSwap{"fileSwappedForALink",
                                        [](const fs::path& driver, const fs::path& theirs) {
                                          fs::remove(driver / "Info.json");
                                          fs::create_symlink(theirs / "Info.json",
                                                             driver / "Info.json");
                                        }},
                             DriverSwap{"oneByteChanged",
                                        [](const fs::path& driver, const fs::path&) {
                                          std::ofstream(driver / "Info.json", std::ios::trunc)
                                              << R"({"TamberlynDriverRevision": 9})";
                                        }},
                             DriverSwap{"extraFile",
                                        [](const fs::path& driver, const fs::path&) {
                                          std::ofstream(driver / "Resources" / "extra") << "z";
                                        }}),
                         [](const ::testing::TestParamInfo<DriverSwap>& param) {
                           return param.param.name;
                         });

// A signed bundle: the driver is held to the files its signature names.
TEST_F(ComponentScripts, ASignedDriverIsHeldToItsManifest) {
  const fs::path key = folder.path() / "key.pem";
  generateBundleSigningKey(key);
  signBundle(bundle, key, "com.vellacourt.tamberlyn");
  const auto files = MicrophoneInstall::driverFiles(bundle);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count("Info.json"), 1u);
  EXPECT_EQ(files.count("Resources/note"), 1u);
  // Changed after signing: the signature no longer holds, and no script is made.
  std::ofstream(driver / "Resources" / "note", std::ios::trunc) << "changed";
  EXPECT_THROW(MicrophoneInstall::driverFiles(bundle), std::runtime_error);
}

// A systemctl that records its arguments and fails the verbs it is told to.
class ComponentCameraUnit : public ::testing::Test {
protected:
  void SetUp() override {
    systemctl = folder.path() / "systemctl";
    calls = folder.path() / "calls";
  }
  std::shared_ptr<SystemdCameraExtension>
  make(const std::string& failing,
       std::optional<CameraLoopbackInstall::Layout> loopback = std::nullopt) {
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
    options.loopback = loopback;
    options.administrator = asRoot;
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
  std::shared_ptr<PkexecAdministratorRunner> asRoot = std::make_shared<PkexecAdministratorRunner>(
      PkexecAdministratorRunner::Options{"/nonexistent/pkexec", "/bin/sh", true});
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
  EXPECT_EQ(readText(calls), "--user daemon-reload\n--user reset-failed "
                             "com.vellacourt.tamberlyn.host.camera.service\n--user enable "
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

TEST_F(ComponentCameraUnit, TheSystemNotTheRecordsSaysWhetherTheCameraRuns) {
  // A temporary root whose module is installed once the test says so; loading it makes our device.
  const fs::path root = folder.path() / "root";
  const auto layout = CameraLoopbackInstall::Layout::under(root);
  const fs::path installed = root / "installed";
  fs::create_directories(layout.modinfo.parent_path());
  fs::create_directories(layout.udevadm.parent_path());
  writeExecutable(layout.modinfo, "#!/bin/sh\n[ -e '" + installed.string() + "' ]\n");
  writeExecutable(layout.udevadm, "#!/bin/sh\nexit 0\n");
  writeExecutable(layout.modprobe, "#!/bin/sh\necho \"modprobe $*\" >> '" + calls.string() +
                                       "'\nmkdir -p '" + layout.loadedModule().string() + "' '" +
                                       (layout.virtualVideoDevices() / "video0").string() +
                                       "'\necho 'Tamberlyn Camera' > '" +
                                       (layout.virtualVideoDevices() / "video0" / "name").string() +
                                       "'\n");
  const auto unit = folder.path() / "units" / "com.vellacourt.tamberlyn.host.camera.service";

  // No module: said before any password prompt, and nothing is set up.
  make("none", layout)->activate("camera", delegate());
  sim.runUntilIdle();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].description, CameraLoopbackInstall::moduleMissingText);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(calls));

  // With it: one root run loads it, then the unit starts.
  std::ofstream{installed};
  make("none", layout)->activate("camera", delegate());
  sim.runUntilIdle();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(CameraLoopbackInstall::inPlace(layout));
  EXPECT_EQ(readText(calls).find("modprobe v4l2loopback\n"), 0u);
  EXPECT_TRUE(fs::exists(unit));

  // The records say enabled, but the service stopped: Install starts it again, asking nothing.
  fs::remove(calls);
  make("is-active", layout)->activate("camera", delegate(false));
  sim.runUntilIdle();
  EXPECT_TRUE(asked.empty());
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_NE(readText(calls).find("--user restart com.vellacourt.tamberlyn.host.camera.service"),
            std::string::npos);
  EXPECT_EQ(readText(calls).find("modprobe"), std::string::npos);

  // The module went away (unloaded by hand): Install loads it again.
  fs::remove_all(layout.sysFolder);
  fs::remove(calls);
  make("none", layout)->activate("camera", delegate(false));
  sim.runUntilIdle();
  EXPECT_TRUE(asked.empty());
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_NE(readText(calls).find("modprobe v4l2loopback"), std::string::npos);

  // Everything running: only then is it the same camera, and keeping it is the user's choice.
  make("none", layout)->activate("camera", delegate(false));
  sim.runUntilIdle();
  EXPECT_EQ(asked.size(), 1u);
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
