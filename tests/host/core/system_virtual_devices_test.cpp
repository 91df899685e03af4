// The virtual-device probes: the microphone counts as present only with a non-zero id from the
// sound system, the camera only while the camera system lists its UID.
#include "host/core/system_virtual_devices.h"
#include "platform/sim/fake_camera_device_system.h"
#include "tests/support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

// Gives the same id for whatever UID is looked up and keeps that UID in `asked`, so a test can
// check both the mapping of the answer and the question.
class AnsweringMicrophoneSystem final : public VirtualMicrophoneSystem {
public:
  explicit AnsweringMicrophoneSystem(std::optional<std::uint32_t> id) : id_(id) {}
  std::optional<std::uint32_t> deviceID(std::string_view uid) override {
    asked = std::string(uid);
    return id_;
  }
  // The tests here only look ids up. Throwing makes an unexpected attempt to open an output show
  // up as a failure.
  std::unique_ptr<VirtualMicrophoneOutput> openOutput(std::string_view, Pull) override {
    throw VirtualMicrophoneError(VirtualMicrophoneError::deviceMismatch, "unused");
  }
  std::string asked;

private:
  std::optional<std::uint32_t> id_;
};

TEST(SystemVirtualDevices, MicrophoneIsPresentOnlyWithANonZeroID) {
  struct Case {
    std::optional<std::uint32_t> answer;
    std::optional<std::uint32_t> expected;
  };
  // No device and id 0 must both come out as no id, while 7 passes through unchanged.
  for (const auto& c : {Case{std::nullopt, std::nullopt}, Case{0u, std::nullopt}, Case{7u, 7u}}) {
    auto system = std::make_shared<AnsweringMicrophoneSystem>(c.answer);
    SystemVirtualDevices devices(system, nullptr);
    EXPECT_EQ(devices.microphoneDeviceID(), c.expected);
    EXPECT_EQ(system->asked, "com.vellacourt.tamberlyn.microphone");
    EXPECT_FALSE(devices.microphoneNeedsUpdate());
  }
  // Without a microphone system the lookup must answer "none" rather than use the null pointer.
  EXPECT_EQ(SystemVirtualDevices(nullptr, nullptr).microphoneDeviceID(), std::nullopt);
}

TEST(SystemVirtualDevices, CameraFollowsTheCameraSystemsList) {
  auto camera = std::make_shared<FakeCameraDeviceSystem>("com.vellacourt.tamberlyn.camera",
                                                         "Tamberlyn Camera Feed");
  // One object is asked before and after the device goes, so an id remembered from the first
  // answer would fail the second check.
  SystemVirtualDevices devices(nullptr, camera);
  camera->setDevicePresent(true);
  EXPECT_EQ(devices.cameraDeviceID(), std::to_string(FakeCameraDeviceSystem::deviceID));
  camera->setDevicePresent(false);
  EXPECT_EQ(devices.cameraDeviceID(), std::nullopt);
  EXPECT_EQ(
      SystemVirtualDevices(nullptr, std::make_shared<AbsentCameraDeviceSystem>()).cameraDeviceID(),
      std::nullopt);
}

// A runner that records scripts and answers with the error it holds.
struct RecordingRunner final : AdministratorRunner {
  std::vector<std::string> scripts;
  std::optional<std::string> error;
  void runAsAdministrator(std::string_view script) override {
    scripts.emplace_back(script);
    // The script is recorded before the throw, so a failed run still leaves its entry in
    // `scripts`.
    if (error)
      throw AdministratorScriptFailed(*error);
  }
};

class ComponentSystemVirtualDevices : public ::testing::Test {
protected:
  // Keeps the bundle, the install root and the records below the temporary folder, and replaces
  // loading and unloading with counters, so the tests don't touch the computer's own drivers.
  ComponentSystemVirtualDevices() {
    options.bundle = folder.path() / "Tamberlyn Host";
    options.microphoneLayout = MicrophoneInstall::Layout::under(folder.path() / "root");
    options.administrator = runner;
    options.loadMicrophone = [this] { ++loads; };
    options.unloadMicrophone = [this] { ++unloads; };
    options.extensionRecords = folder.path() / "records.json";
    options.team = "TEAM";
    std::filesystem::create_directories(*options.bundle);
  }
  // The parameter hides the fixture's `folder`: the path is used as given. Writing again replaces
  // the earlier Info.json, which is how a test changes a driver's revision.
  void driver(const std::filesystem::path& folder, const std::string& info) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "Info.json") << info;
  }
  std::filesystem::path bundled() const { return *options.bundle / "TamberlynMicrophone.driver"; }

  testing::TempFolder folder;
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  SystemVirtualDevices::Options options;
  int loads = 0;
  int unloads = 0;
};

TEST_F(ComponentSystemVirtualDevices, RevisionsRecordsAndTheCameraService) {
  SystemVirtualDevices devices(options);
  // Nothing installed, nothing bundled.
  EXPECT_FALSE(devices.microphoneNeedsUpdate());
  // From here on the files change while `devices` stays the same, so each answer has to come from
  // what is on disk at the time of the call.
  driver(bundled(), R"({"TamberlynDriverRevision": 2})");
  EXPECT_FALSE(devices.microphoneNeedsUpdate()); // nothing installed
  // The bundle version 9 must not be taken for the revision: without the revision key the
  // installed driver counts as 1, below the bundled 2.
  driver(options.microphoneLayout.installedDriver(), R"({"CFBundleVersion": "9"})");
  EXPECT_TRUE(devices.microphoneNeedsUpdate()); // no key: revision 1
  // The revision is text here and a number in the bundle; both read as 2, so no update is due.
  driver(options.microphoneLayout.installedDriver(), R"({"TamberlynDriverRevision": "2"})");
  EXPECT_FALSE(devices.microphoneNeedsUpdate());

  EXPECT_FALSE(devices.canInstallSystemExtensions());
  const auto service = *options.bundle / "tamberlyn-camera-service";
  std::ofstream(service) << "#!/bin/sh\n";
  // The stream creates the file without execute permission, so it is added before asking again.
  std::filesystem::permissions(service, std::filesystem::perms::owner_all);
  EXPECT_TRUE(devices.canInstallSystemExtensions());

  EXPECT_FALSE(devices.cameraExtensionEnabled());
  // The team matches the one in `options`, and the waiting state must be reported as awaiting
  // approval.
  std::ofstream(*options.extensionRecords)
      << R"({"extensions": [{"identifier": "com.vellacourt.tamberlyn.host.camera", )"
         R"("teamID": "TEAM", "state": "activated_waiting_for_user"}]})";
  EXPECT_EQ(devices.cameraExtensionPending(), CameraExtensionPending::awaitingApproval);
  // A link in place of the records reads as nothing.
  const auto real = folder.path() / "real.json";
  // The content stays the same and only the link is new, so the changed answer can come from
  // nothing else.
  std::filesystem::rename(*options.extensionRecords, real);
  std::filesystem::create_symlink(real, *options.extensionRecords);
  EXPECT_EQ(devices.cameraExtensionPending(), CameraExtensionPending::none);
}

TEST_F(ComponentSystemVirtualDevices, InstallAndRemovalRunTheScriptsThenTheUserLoads) {
  SystemVirtualDevices devices(options);
  // Caught by hand because both the kind and the user's text are checked. FAIL() ends the test if
  // nothing is thrown.
  try {
    devices.installMicrophone();
    FAIL() << "installed without a component";
  } catch (const InstallError& error) {
    EXPECT_EQ(error.kind(), InstallError::Kind::missingComponent);
    EXPECT_STREQ(error.what(), "This build of Tamberlyn Host doesn't include the component.");
  }
  EXPECT_TRUE(runner->scripts.empty());

  driver(bundled(), R"({"TamberlynDriverRevision": 2})");
  devices.installMicrophone();
  ASSERT_EQ(runner->scripts.size(), 1u);
  EXPECT_NE(runner->scripts[0].find(bundled().string()), std::string::npos);
  EXPECT_EQ(loads, 1);

  // The error stays set for the install and the removal below. Both must turn the runner's failure
  // into an InstallError and leave their counters alone.
  runner->error = "The installer was cancelled.";
  EXPECT_THROW(devices.installMicrophone(), InstallError);
  EXPECT_EQ(loads, 1); // nothing loads after a failed script
  EXPECT_THROW(devices.removeMicrophone(), InstallError);
  EXPECT_EQ(unloads, 0);
  runner->error.reset();
  devices.removeMicrophone();
  EXPECT_EQ(unloads, 1);
}

} // namespace
} // namespace tamberlyn
