#pragma once
// What the host core uses of the installation, components and updates subsystem: the updater,
// the state of the virtual camera and microphone and the camera extension's activation. The real
// subsystem comes later; tests use the recording fakes in tests/host/core/support.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamberlyn {

// The self-updater. Main thread.
class Updater {
public:
  virtual ~Updater() = default;
  // When updates are enabled and it has not started yet: checks 20 s later, then every 6 hours.
  virtual void start() = 0;
  // True while a session is active; turning it false may install a staged update.
  virtual void setInUse(bool inUse) = 0;
};

// Facts about the installed virtual devices.
class VirtualDeviceInstaller {
public:
  virtual ~VirtualDeviceInstaller() = default;
  // The virtual microphone's audio device id; absent when the device is not present.
  virtual std::optional<std::uint32_t> microphoneDeviceID() const = 0;
  // True when the plug-in inside the app is newer than the installed one; false when either is
  // missing.
  virtual bool microphoneNeedsUpdate() const = 0;
  // The virtual camera's device id; absent when the device is not present.
  virtual std::optional<std::string> cameraDeviceID() const = 0;
};

// The state of a request about the camera extension.
enum class CameraExtensionPending { none, awaitingApproval, removalAfterRestart };

// Submits the system requests that activate or deactivate the camera extension.
class CameraExtensionActivator {
public:
  virtual ~CameraExtensionActivator() = default;
  virtual void activate() = 0;
  virtual void deactivate() = 0;
};

// The uninstaller's progress as the host controller publishes it.
struct UninstallState {
  struct Running {
    std::vector<std::string> stepsDone;
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct Finished {
    std::optional<std::string> error; // nothing on success
    friend bool operator==(const Finished&, const Finished&) = default;
  };
  std::variant<Running, Finished> value;
  friend bool operator==(const UninstallState&, const UninstallState&) = default;
};

} // namespace tamberlyn
