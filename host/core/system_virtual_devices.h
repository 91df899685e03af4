#pragma once
// Answers what the host asks about the installed virtual devices from the sound and camera
// systems themselves: the microphone is present when its input device exists, the camera when the
// camera system lists its UID.
#include "host/core/services/components.h"
#include "platform/camera_device_system.h"
#include "platform/virtual_microphone_system.h"

#include <memory>

namespace tamberlyn {

class SystemVirtualDevices final : public VirtualDeviceInstaller {
public:
  static constexpr std::string_view microphoneUID = "com.vellacourt.tamberlyn.microphone";
  static constexpr std::string_view cameraUID = "com.vellacourt.tamberlyn.camera";

  SystemVirtualDevices(std::shared_ptr<VirtualMicrophoneSystem> microphone,
                       std::shared_ptr<CameraDeviceSystem> camera)
      : microphone_(std::move(microphone)), camera_(std::move(camera)) {}

  // None when the device is absent or the system answers 0.
  std::optional<std::uint32_t> microphoneDeviceID() const override;
  // The microphone here is made of sound-server modules loaded at run time: there is no installed
  // copy that could be older than the app's.
  bool microphoneNeedsUpdate() const override { return false; }
  std::optional<std::string> cameraDeviceID() const override;

private:
  std::shared_ptr<VirtualMicrophoneSystem> microphone_;
  std::shared_ptr<CameraDeviceSystem> camera_;
};

} // namespace tamberlyn
