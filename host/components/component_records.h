#pragma once
// The rules the component installer reads the installed components by: the microphone's driver
// revision compared with the app's, and the system's records of the camera extension. Pure
// functions over what was read; reading never fails, damage reads as "nothing".
#include "host/core/services/components.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn::Components {

inline constexpr std::string_view microphoneDeviceUID = "com.vellacourt.tamberlyn.microphone";
inline constexpr std::string_view cameraDeviceUID = "com.vellacourt.tamberlyn.camera";
inline constexpr std::string_view cameraExtensionIdentifier =
    "com.vellacourt.tamberlyn.host.camera";
// The microphone component inside the app and, installed, in the audio plug-in folder.
inline constexpr std::string_view microphoneDriverName = "TamberlynMicrophone.driver";
// The camera service the app bundle carries; an app without it cannot install the camera.
inline constexpr std::string_view cameraServiceExecutable = "tamberlyn-camera-service";

// The states the records give an extension.
inline constexpr std::string_view stateEnabled = "activated_enabled";
inline constexpr std::string_view stateWaitingForUser = "activated_waiting_for_user";
inline constexpr std::string_view stateRemovalOnReboot =
    "terminated_waiting_to_uninstall_on_reboot";

// True exactly when both revisions are known and the installed one is lower.
bool microphoneOutdated(std::optional<std::int64_t> installed, std::optional<std::int64_t> bundled);

// One entry of the records: `{"identifier", "teamID", "state"}` and, kept by this system's
// camera service unit, the versions that are active.
struct ExtensionRecord {
  std::string identifier;
  std::string teamID;
  std::optional<std::string> state;
  std::optional<std::string> bundleVersion;
  std::optional<std::string> bundleShortVersion;
  friend bool operator==(const ExtensionRecord&, const ExtensionRecord&) = default;
};

// Records files are small; anything larger is not one.
inline constexpr std::size_t maximumRecordsSize = 256 * 1024;

// The entries of `{"extensions": [...]}`; nothing when the text is not such an object. Entries
// that are not objects, or whose identifier or team is missing or not a string, are skipped.
std::optional<std::vector<ExtensionRecord>> parseExtensionRecords(std::string_view text);
std::string encodeExtensionRecords(const std::vector<ExtensionRecord>& records);

// Whether a camera entry of `team` is enabled; false for no records.
bool cameraExtensionEnabled(const std::optional<std::vector<ExtensionRecord>>& records,
                            std::string_view team);
// What is pending for the camera of `team`: removal wins over enabled, enabled over awaiting.
CameraExtensionPending
cameraExtensionPending(const std::optional<std::vector<ExtensionRecord>>& records,
                       std::string_view team);
// What the host publishes: nothing in the login-window agent, and a visible camera device wins
// over a stale approval entry.
CameraExtensionPending publishedCameraPending(CameraExtensionPending recorded, bool cameraInstalled,
                                              bool loginWindowAgent);

// The camera as the system has it, whatever the records remember: the user unit's state, the
// kernel side (the module installed, and loaded with our device), and whether the service answers
// with a loopback writer open.
enum class CameraUnitState { active, inactive, failed };
enum class CameraKernelSide { notInstalled, notLoaded, ready };
struct CameraSystemState {
  bool recordsEnabled = false;
  CameraUnitState unit = CameraUnitState::inactive;
  CameraKernelSide kernel = CameraKernelSide::notInstalled;
  bool writerOpen = false;
};
// What the camera's row offers: nothing (it runs), Install (never set up), or Install as a repair
// of a camera that was set up and stopped reaching meeting apps.
enum class CameraAction { none, install, repair };
struct CameraComponentStatus {
  bool ready = false;
  CameraAction action = CameraAction::install;
  // Why it is not ready, in the user's words; nothing for a camera that was never set up.
  std::optional<std::string> note;
  friend bool operator==(const CameraComponentStatus&, const CameraComponentStatus&) = default;
};

inline constexpr std::string_view cameraServiceFailedNote =
    "The camera service stopped after an error. Press Install to start it again.";
inline constexpr std::string_view cameraServiceStoppedNote =
    "The camera service isn't running. Press Install to start it again.";
inline constexpr std::string_view cameraDeviceMissingNote =
    "The camera's video device is missing. Press Install to set it up again.";
inline constexpr std::string_view cameraNotWritingNote =
    "The camera service can't write to its video device. Press Install to set it up again.";

// Ready only while the unit runs, our device exists and the service writes to it; the system
// wins over the records either way.
CameraComponentStatus cameraComponentStatus(const CameraSystemState& state);

} // namespace tamberlyn::Components
