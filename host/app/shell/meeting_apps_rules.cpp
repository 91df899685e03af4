/*
 * Turns the state of the camera and microphone components into the notes, status lines and button
 * verb of a settings page. The functions keep no state and depend on their arguments alone.
 * meetingAppsNotes gathers camera notes first, then the microphone's message, and leaves out a
 * note whose text another one already gives.
 */
#include "host/app/shell/meeting_apps_rules.h"

#include "host/core/host_controller.h"
#include "host/meeting/meeting_labels.h"

namespace tamberlyn {

MeetingAppsTone deviceMessageTone(std::string_view message) {
  const std::string lower = lowercased(message);
  // The full stop is part of the match: "Camera installed." is good, while "Installing…" stays
  // information.
  const bool good =
      lower.find("ready") != std::string::npos || lower.find("installed.") != std::string::npos;
  return good ? MeetingAppsTone::good : MeetingAppsTone::info;
}

std::vector<MeetingAppsNote> meetingAppsNotes(const MeetingAppsFacts& facts) {
  using Tone = MeetingAppsTone;
  using Row = MeetingAppsRow;
  const auto subject = facts.messageSource.subject;
  const bool cameraMessage = facts.deviceMessage && subject == DeviceMessageSubject::camera;
  const bool microphoneMessage = facts.deviceMessage && subject == DeviceMessageSubject::microphone;
  // Dereferences the message, so it may be called only where cameraMessage or microphoneMessage
  // holds. A reported failure outranks the wording: a failed message containing "ready" is still
  // bad.
  auto messageNote = [&](Row row) {
    const auto& text = *facts.deviceMessage;
    return MeetingAppsNote{facts.messageSource.failed ? Tone::bad : deviceMessageTone(text), text,
                           row};
  };
  std::vector<MeetingAppsNote> notes;
  if (!facts.canInstallSystemExtensions)
    notes.push_back(
        {Tone::info, std::string(HostController::cameraNeedsSignedHostText), Row::camera});
  if (!facts.cameraInstalled) {
    if (facts.cameraPending == CameraExtensionPending::removalAfterRestart)
      notes.push_back({Tone::attention, std::string(cameraRemovalAfterRestartNote), Row::camera});
    else if (facts.cameraPending == CameraExtensionPending::awaitingApproval && !cameraMessage)
      notes.push_back({Tone::attention, std::string(cameraAwaitingApprovalNote), Row::camera});
  }
  // The signed-host note already says what such a message would.
  if (cameraMessage && !(!facts.canInstallSystemExtensions &&
                         *facts.deviceMessage == HostController::cameraNeedsSignedHostText))
    notes.push_back(messageNote(Row::camera));
  // An installed camera drops its problem here, even if one is still reported.
  if (facts.cameraProblem && !facts.cameraInstalled &&
      !(cameraMessage && *facts.deviceMessage == *facts.cameraProblem))
    notes.push_back({Tone::attention, *facts.cameraProblem, Row::camera});
  if (microphoneMessage)
    notes.push_back(messageNote(Row::microphone));
  return notes;
}

// The problem counts only while the component is missing and outdated only once it is installed,
// so an installed, outdated component with a problem reads "Update available".
ComponentRowStatus componentRowStatus(bool installed, bool outdated, bool problem) {
  if (!installed)
    return problem ? ComponentRowStatus{"attention", "Needs attention"}
                   : ComponentRowStatus{"off", "Not installed"};
  if (outdated)
    return {"attention", "Update available"};
  return {"good", "Installed"};
}

std::string microphoneRepairLabel(bool outdated) {
  return outdated ? "Update" : "Repair";
}

} // namespace tamberlyn
