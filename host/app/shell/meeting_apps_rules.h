#pragma once
// What the Meeting Apps page of the settings shows besides its two component rows: the notes
// under them, and each row's status line and repair verb. Pure.
#include "host/core/services/components.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

inline constexpr std::string_view cameraRemovalAfterRestartNote =
    "Restart this computer once to finish removing the previous Tamberlyn Camera, then press "
    "Install. The old camera goes away only when the computer restarts.";
inline constexpr std::string_view cameraAwaitingApprovalNote =
    "Tamberlyn Camera is waiting for your approval. Allow it when this desktop asks for your "
    "password, then press Install again.";

enum class MeetingAppsTone { info, attention, good, bad };
// The component row a note stands under.
enum class MeetingAppsRow { camera, microphone };

struct MeetingAppsNote {
  MeetingAppsTone tone = MeetingAppsTone::info;
  std::string text;
  MeetingAppsRow row = MeetingAppsRow::camera;
  friend bool operator==(const MeetingAppsNote&, const MeetingAppsNote&) = default;
};

// A component operation's message reads as good news when, lower-cased, it holds "ready" or
// "installed."; anything else is information.
MeetingAppsTone deviceMessageTone(std::string_view message);

struct MeetingAppsFacts {
  bool canInstallSystemExtensions = false;
  bool cameraInstalled = false;
  CameraExtensionPending cameraPending = CameraExtensionPending::none;
  std::optional<std::string> deviceMessage;
  // What the message speaks of: it stands under that component's row, in the error tone when it
  // tells of a failure; a message about opening at login is not this page's.
  DeviceMessageSource messageSource;
  // Why the camera cannot reach meeting apps now.
  std::optional<std::string> cameraProblem;
};

// The notes under the rows, in order, each naming its row. While a camera message is shown it
// stands in for the camera's approval note; a removal waiting for a restart shows regardless;
// the camera's problem shows unless the message already says the same.
std::vector<MeetingAppsNote> meetingAppsNotes(const MeetingAppsFacts& facts);

// A component row's status line: its marker's kind ("off", "attention", "good") and its text.
struct ComponentRowStatus {
  std::string kind;
  std::string label;
  friend bool operator==(const ComponentRowStatus&, const ComponentRowStatus&) = default;
};
// A camera with a problem reads "Needs attention" rather than "Not installed".
ComponentRowStatus componentRowStatus(bool installed, bool outdated, bool problem = false);

// The microphone's repair verb: "Update" while the app carries a newer copy, else "Repair".
std::string microphoneRepairLabel(bool outdated);

} // namespace tamberlyn
