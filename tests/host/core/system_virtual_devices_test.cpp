// The virtual-device probes: the microphone counts as present only with a non-zero id from the
// sound system, the camera only while the camera system lists its UID.
#include "host/core/system_virtual_devices.h"
#include "platform/sim/fake_camera_device_system.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

class AnsweringMicrophoneSystem final : public VirtualMicrophoneSystem {
public:
  explicit AnsweringMicrophoneSystem(std::optional<std::uint32_t> id) : id_(id) {}
  std::optional<std::uint32_t> deviceID(std::string_view uid) override {
    asked = std::string(uid);
    return id_;
  }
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
  for (const auto& c : {Case{std::nullopt, std::nullopt}, Case{0u, std::nullopt}, Case{7u, 7u}}) {
    auto system = std::make_shared<AnsweringMicrophoneSystem>(c.answer);
    SystemVirtualDevices devices(system, nullptr);
    EXPECT_EQ(devices.microphoneDeviceID(), c.expected);
    EXPECT_EQ(system->asked, "com.vellacourt.tamberlyn.microphone");
    EXPECT_FALSE(devices.microphoneNeedsUpdate());
  }
  EXPECT_EQ(SystemVirtualDevices(nullptr, nullptr).microphoneDeviceID(), std::nullopt);
}

TEST(SystemVirtualDevices, CameraFollowsTheCameraSystemsList) {
  auto camera = std::make_shared<FakeCameraDeviceSystem>("com.vellacourt.tamberlyn.camera",
                                                         "Tamberlyn Camera Feed");
  SystemVirtualDevices devices(nullptr, camera);
  camera->setDevicePresent(true);
  EXPECT_EQ(devices.cameraDeviceID(), std::to_string(FakeCameraDeviceSystem::deviceID));
  camera->setDevicePresent(false);
  EXPECT_EQ(devices.cameraDeviceID(), std::nullopt);
  EXPECT_EQ(
      SystemVirtualDevices(nullptr, std::make_shared<AbsentCameraDeviceSystem>()).cameraDeviceID(),
      std::nullopt);
}

} // namespace
} // namespace tamberlyn
