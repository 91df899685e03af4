#pragma once
// Answers what the host asks about the installed virtual devices from the sound and camera
// systems themselves (the microphone is present when its input device exists, the camera when
// the camera system lists its UID), compares the installed microphone component with the app's,
// reads the camera extension's records and installs or removes the microphone.
#include "host/components/component_records.h"
#include "host/components/microphone_install.h"
#include "host/core/services/components.h"
#include "platform/administrator_runner.h"
#include "platform/camera_device_system.h"
#include "platform/virtual_microphone_system.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tamberlyn {

class SystemVirtualDevices final : public VirtualDeviceInstaller {
public:
  static constexpr std::string_view microphoneUID = "com.vellacourt.tamberlyn.microphone";
  static constexpr std::string_view cameraUID = "com.vellacourt.tamberlyn.camera";

  struct Options {
    std::shared_ptr<VirtualMicrophoneSystem> microphone;
    std::shared_ptr<CameraDeviceSystem> camera;
    // The running app's bundle: its microphone component and its camera service.
    std::optional<std::filesystem::path> bundle;
    MicrophoneInstall::Layout microphoneLayout = MicrophoneInstall::Layout::system();
    std::vector<MicrophoneInstall::ModuleLoad> microphoneModules;
    std::shared_ptr<AdministratorRunner> administrator;
    // As the user, after the root script: bring the microphone into the running sound server
    // (unless it is there), and take it out again. Failures are logged, never fatal.
    std::function<void()> loadMicrophone;
    std::function<void()> unloadMicrophone;
    // The camera extension's records, and the team whose entries count.
    std::optional<std::filesystem::path> extensionRecords;
    std::string team;
    // What the system says of the camera (unit, kernel side, the service's writer); when set, the
    // camera is there only while that reads as ready.
    std::function<Components::CameraSystemState()> cameraSystem;
  };

  SystemVirtualDevices(std::shared_ptr<VirtualMicrophoneSystem> microphone,
                       std::shared_ptr<CameraDeviceSystem> camera) {
    options_.microphone = std::move(microphone);
    options_.camera = std::move(camera);
  }
  explicit SystemVirtualDevices(Options options) : options_(std::move(options)) {}

  // None when the device is absent or the system answers 0.
  std::optional<std::uint32_t> microphoneDeviceID() const override;
  bool microphoneNeedsUpdate() const override;
  std::optional<std::string> cameraDeviceID() const override;
  std::optional<std::string> cameraUnavailableReason() const override;
  bool canInstallSystemExtensions() const override;
  bool cameraExtensionEnabled() const override;
  CameraExtensionPending cameraExtensionPending() const override;
  void installMicrophone() override;
  void removeMicrophone() override;
  std::optional<std::string> microphoneRemovalScript() const override;
  void microphoneRemovedByScript() override;

  // The app's microphone component, when the bundle has one.
  std::optional<std::filesystem::path> bundledDriver() const;

private:
  void runScript(const std::string& script);
  Options options_;
};

} // namespace tamberlyn
