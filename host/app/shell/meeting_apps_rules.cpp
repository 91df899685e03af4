#include "host/app/shell/meeting_apps_rules.h"

#include "host/core/host_controller.h"
#include "host/meeting/meeting_labels.h"

namespace tamberlyn {

MeetingAppsTone deviceMessageTone(std::string_view message) {
  const std::string lower = lowercased(message);
  const bool good =
      lower.find("ready") != std::string::npos || lower.find("installed.") != std::string::npos;
  return good ? MeetingAppsTone::good : MeetingAppsTone::info;
}

std::vector<MeetingAppsNote> meetingAppsNotes(const MeetingAppsFacts& facts) {
  std::vector<MeetingAppsNote> notes;
  if (!facts.canInstallSystemExtensions)
    notes.push_back(
        {MeetingAppsTone::info, std::string(HostController::cameraNeedsSignedHostText)});
  if (!facts.cameraInstalled) {
    if (facts.cameraPending == CameraExtensionPending::removalAfterRestart)
      notes.push_back({MeetingAppsTone::attention, std::string(cameraRemovalAfterRestartNote)});
    else if (facts.cameraPending == CameraExtensionPending::awaitingApproval &&
             !facts.deviceMessage)
      notes.push_back({MeetingAppsTone::attention, std::string(cameraAwaitingApprovalNote)});
  }
  if (facts.deviceMessage)
    notes.push_back({deviceMessageTone(*facts.deviceMessage), *facts.deviceMessage});
  return notes;
}

ComponentRowStatus componentRowStatus(bool installed, bool outdated) {
  if (!installed)
    return {"off", "Not installed"};
  if (outdated)
    return {"attention", "Update available"};
  return {"good", "Installed"};
}

std::string microphoneRepairLabel(bool outdated) {
  return outdated ? "Update" : "Repair";
}

} // namespace tamberlyn
