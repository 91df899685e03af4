#pragma once
// What the host core uses of the installation, components and updates subsystem: the updater,
// the virtual camera and microphone components and the system's camera extension requests. Tests
// use the recording fakes in tests/host/core/support and the sims in platform/sim.
#include "platform/system_extension_requests.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The state of the camera extension as the system's records hold it, in this order.
enum class CameraExtensionPending {
  none,               // nothing pending (also: active, not listed, or records unreadable)
  awaitingApproval,   // the system waits for the user to allow the extension
  removalAfterRestart // an older copy goes at the next restart
};

// What the last component message speaks of: the component (or opening at login), and whether
// it tells of a failure, so the windows show it at that row and in the error tone.
enum class DeviceMessageSubject { camera, microphone, openAtLogin };
struct DeviceMessageSource {
  DeviceMessageSubject subject = DeviceMessageSubject::camera;
  bool failed = false;
  friend bool operator==(const DeviceMessageSource&, const DeviceMessageSource&) = default;
};

// Why a component could not be installed or removed; `what()` is the text the user sees.
class InstallError : public std::runtime_error {
public:
  enum class Kind { scriptFailed, missingComponent };
  static constexpr std::string_view missingComponentMessage =
      "This build of Tamberlyn Host doesn't include the component.";
  InstallError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  static InstallError missingComponent() {
    return {Kind::missingComponent, std::string(missingComponentMessage)};
  }
  Kind kind() const { return kind_; }

private:
  Kind kind_;
};

// The two virtual devices and what is installed of them. The probes never fail: each gives its
// negative answer. Installing and removing block (an administrator prompt, a script): callers run
// them off the main queue.
class VirtualDeviceInstaller {
public:
  virtual ~VirtualDeviceInstaller() = default;
  // The virtual microphone's audio device id; absent when the device is not present.
  virtual std::optional<std::uint32_t> microphoneDeviceID() const = 0;
  // True when the microphone component inside the app has a higher revision than the installed
  // one; false when either is missing or has no revision.
  virtual bool microphoneNeedsUpdate() const = 0;
  // The virtual camera's device id; absent when the device is not present.
  virtual std::optional<std::string> cameraDeviceID() const = 0;
  // Why the virtual camera cannot reach meeting apps now, in the user's words; nothing when it can
  // or when it was never set up.
  virtual std::optional<std::string> cameraUnavailableReason() const { return std::nullopt; }
  // Whether this app may ask the system to install the camera extension.
  virtual bool canInstallSystemExtensions() const { return false; }
  // Whether the system records this team's camera extension as enabled.
  virtual bool cameraExtensionEnabled() const { return false; }
  // What the system's records say is pending for the camera extension.
  virtual CameraExtensionPending cameraExtensionPending() const {
    return CameraExtensionPending::none;
  }
  // Copies the microphone component in with administrator rights; throws InstallError.
  virtual void installMicrophone() { throw InstallError::missingComponent(); }
  // Removes the installed microphone component with administrator rights; throws InstallError.
  // Succeeds when nothing was installed.
  virtual void removeMicrophone() {}
  // The uninstall's share of the removal: the administrator script alone, so it can run in the
  // same prompt as the other system parts (nothing: this installer has none), and what follows a
  // successful run of it in the user's session.
  virtual std::optional<std::string> microphoneRemovalScript() const { return std::nullopt; }
  virtual void microphoneRemovedByScript() {}
};

// The uninstall's steps, in the order they run.
enum class UninstallStep { sessions, camera, systemParts, startup, permissions, data, app };
inline constexpr std::array<UninstallStep, 7> allUninstallSteps{
    UninstallStep::sessions, UninstallStep::camera,      UninstallStep::systemParts,
    UninstallStep::startup,  UninstallStep::permissions, UninstallStep::data,
    UninstallStep::app};

// How an uninstall ended: whether the app went to the trash, and a note for everything that
// stays behind, in the order the steps produced them.
struct HostUninstallResult {
  bool appRemoved = false;
  std::vector<std::string> notes;
  friend bool operator==(const HostUninstallResult&, const HostUninstallResult&) = default;
};

// The uninstall's progress as the host controller publishes it.
struct UninstallState {
  struct Running {
    UninstallStep step = UninstallStep::sessions;
    // The steps already finished (skipped ones count as finished).
    std::set<UninstallStep> done;
    std::vector<std::string> notes;
    friend bool operator==(const Running&, const Running&) = default;
  };
  std::variant<Running, HostUninstallResult> value;
  friend bool operator==(const UninstallState&, const UninstallState&) = default;
};

} // namespace tamberlyn
